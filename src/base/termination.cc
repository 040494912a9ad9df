/*
 * Turns SIGTERM, SIGINT and SIGHUP into a flag and a readable descriptor, so that waiting code can
 * poll for them and act outside the handler. The handler is installed while a TerminationSignals
 * object lives; take_termination() clears the flag and empties the pipe. This state belongs to the
 * whole process, so two such objects must not overlap.
 */
#include "base/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/fatal_error.h"

namespace gatehop {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_pending = 0;
int g_noticed = 0;
int g_pipe[2] = {-1, -1};
struct sigaction g_saved[sizeof kSignals / sizeof kSignals[0]];

void on_signal(int sig) {
  // The handler may run between a failed call and the check of its errno.
  int saved_errno = errno;
  g_pending = sig;
  // Non-blocking: a full pipe already says that a signal is pending.
  ssize_t ignored = write(g_pipe[1], "", 1);
  (void)ignored;
  errno = saved_errno;
}

void drain() {
  char buffer[64];
  while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

TerminationSignals::TerminationSignals() {
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  g_pending = 0;
  g_noticed = 0;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR and its loop looks again.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &g_saved[i]);
  }
}

TerminationSignals::~TerminationSignals() {
  // The old handlers come back before the pipe closes, so on_signal cannot write to a closed or
  // reused descriptor.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_saved[i], nullptr);
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  g_pending = 0;
}

int termination_fd() { return g_pipe[0]; }

bool termination_pending() { return g_pending != 0; }

std::optional<int> take_termination() {
  int sig = g_pending;
  if (sig == 0) return std::nullopt;
  g_pending = 0;
  if (g_pipe[0] >= 0) drain();
  // Keeps the first signal taken: after SIGINT and then SIGTERM, noticed_termination() still gives
  // SIGINT.
  if (g_noticed == 0) g_noticed = sig;
  return sig;
}

std::optional<int> noticed_termination() {
  if (g_noticed == 0) return std::nullopt;
  return g_noticed;
}

void throw_if_terminated() {
  if (auto sig = take_termination()) throw Terminated{*sig};
}

}  // namespace gatehop
