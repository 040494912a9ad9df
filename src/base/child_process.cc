#include "base/child_process.h"

#include <poll.h>
#include <unistd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fatal_error.h"
#include "base/termination.h"

namespace gatehop {
namespace {

using std::chrono::milliseconds;

// Without a pidfd (a kernel before 5.3, or a sandbox that forbids the call)
// nothing becomes readable when the child ends; the wait then looks again
// this often. Never the case on the releases the launcher is built for.
constexpr milliseconds kFallbackLook{5};

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares the wrapper
// without C linkage, so C++ cannot link against it. The descriptor is
// close-on-exec.
int open_exit_fd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int poll_timeout(ChildProcess::Clock::time_point deadline, bool fallback) {
  if (deadline == ChildProcess::Clock::time_point::max()) {
    return fallback ? static_cast<int>(kFallbackLook.count()) : -1;
  }
  auto left = std::chrono::ceil<milliseconds>(deadline - ChildProcess::Clock::now());
  auto capped = std::max<milliseconds::rep>(0, left.count());
  if (fallback) capped = std::min<milliseconds::rep>(capped, kFallbackLook.count());
  return static_cast<int>(std::min<milliseconds::rep>(capped, 1 << 30));
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, bool group)
    : pid_(pid), group_(group), exit_fd_(open_exit_fd(pid)) {}

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      exit_fd_(std::move(other.exit_fd_)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    exit_fd_ = std::move(other.exit_fd_);
    status_ = other.status_;
  }
  return *this;
}

void ChildProcess::reset() {
  if (running()) {
    signal(SIGKILL);
    reap(true);
  }
  exit_fd_.reset();
}

void ChildProcess::detach() {
  pid_ = -1;
  exit_fd_.reset();
}

void ChildProcess::signal(int sig) const {
  if (running()) kill(group_ ? -pid_ : pid_, sig);
}

bool ChildProcess::reap(bool block) {
  if (!running()) return true;
  int raw = 0;
  pid_t r;
  while ((r = waitpid(pid_, &raw, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  // ECHILD: someone else reaped it (a SIGCHLD set to SIG_IGN does); its
  // status is lost, but it has ended.
  if (r == pid_) status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
  pid_ = -1;
  exit_fd_.reset();
  return true;
}

ChildProcess::Wake ChildProcess::wait_until(Clock::time_point deadline, int extra_fd) {
  for (;;) {
    if (reap(false)) return Wake::kEnded;
    if (termination_pending()) return Wake::kSignal;
    pollfd watch[3] = {{exit_fd_.get(), POLLIN, 0},
                       {termination_fd(), POLLIN, 0},
                       {extra_fd, POLLIN, 0}};
    int ready = poll(watch, 3, poll_timeout(deadline, !exit_fd_));
    if (ready < 0 && errno != EINTR) return Wake::kTimeout;
    if (reap(false)) return Wake::kEnded;
    if (termination_pending()) return Wake::kSignal;
    if (extra_fd >= 0 && (watch[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      return Wake::kReadable;
    }
    if (Clock::now() >= deadline) return Wake::kTimeout;
  }
}

std::optional<int> ChildProcess::wait(std::optional<milliseconds> limit) {
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  switch (wait_until(deadline)) {
    case Wake::kEnded:
      return status_;
    case Wake::kSignal:
      if (auto sig = take_termination()) end_with_signal(*sig);
      return wait(limit);  // taken by a handler in between: look again
    case Wake::kReadable:
    case Wake::kTimeout:
      break;
  }
  return std::nullopt;
}

void ChildProcess::stop(int sig, milliseconds grace) {
  if (!running()) return;
  signal(sig);
  if (sig == SIGKILL || wait_until(Clock::now() + grace) != Wake::kEnded) {
    signal(SIGKILL);
    reap(true);
  }
}

void ChildProcess::end_with_signal(int sig) {
  stop(sig, kTerminateGrace);
  throw Terminated{sig};
}

}  // namespace gatehop
