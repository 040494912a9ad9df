#include "base/pty_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "base/text.h"

namespace gatehop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a client that is no longer driven gets after its hang-up before it
// is asked to end; after that, the grace every stopped child gets.
constexpr milliseconds kHangupGrace{500};

LaunchSpec terminal_spec(std::vector<std::string> argv, const Environment& env) {
  LaunchSpec spec;
  spec.argv = std::move(argv);
  spec.env = LaunchEnvironment::exactly(env);
  spec.in = spec.out = spec.err = Stream::kTerminal;
  return spec;
}

}  // namespace

PtyClient::PtyClient(std::vector<std::string> argv, Environment env) {
  // The variables may carry a secret for the client (its arguments).
  ScopeExit wipe_env([&env] {
    for (auto& [name, value] : env) wipe_secret(value);
  });
  StartedProcess started = start_process(terminal_spec(std::move(argv), env));
  child_ = std::move(started.child);
  master_ = std::move(started.terminal);
}

PtyClient::PtyClient(ChildProcess child, UniqueFd master)
    : child_(std::move(child)), master_(std::move(master)) {}

PtyClient::WaitResult PtyClient::wait_for(const std::vector<std::string_view>& patterns,
                                          milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t longest = 0;
  for (auto p : patterns) longest = std::max(longest, p.size());
  // A match not found yet may still begin in the last longest - 1 bytes.
  keep_ = longest > 0 ? longest - 1 : 0;
  ScopeExit stop_keeping([this] { keep_ = 0; });
  for (;;) {
    if (auto found = find_first(patterns)) return *found;
    keep_last(keep_);
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {Event::kTimeout};
    if (read_some(static_cast<int>(left.count())) == Read::kClosed) return {Event::kEnd};
  }
}

PtyClient::WaitResult PtyClient::wait_for_prompt(const std::vector<std::string_view>& prompts,
                                                 milliseconds timeout, milliseconds settle) {
  const auto deadline = Clock::now() + timeout;
  std::size_t longest = 0;
  for (auto p : prompts) longest = std::max(longest, p.size());
  // The prompt itself and the line end before it.
  keep_ = longest + 1;
  ScopeExit stop_keeping([this] { keep_ = 0; });
  keep_last(keep_);
  // The client is taken to wait at a prompt once its output has ended with
  // one and nothing more came for `settle`; only then is the poll bounded by
  // that, so a client writing steadily costs no extra wake-ups.
  std::optional<std::string_view> at = prompt_at_end(pending_, line_start_, prompts);
  auto quiet_until = Clock::now() + settle;
  for (;;) {
    auto now = Clock::now();
    if (at && now >= quiet_until) {
      pending_.clear();
      line_start_ = true;  // the caller's answer ends the prompt's line
      return {Event::kMatched, *at};
    }
    if (now >= deadline) return {Event::kTimeout};
    auto until = at ? std::min(deadline, quiet_until) : deadline;
    auto left = std::chrono::ceil<milliseconds>(until - now);
    Read read = read_some(static_cast<int>(left.count()));
    if (read == Read::kClosed) return {Event::kEnd};
    if (read == Read::kData) {
      at = prompt_at_end(pending_, line_start_, prompts);
      quiet_until = Clock::now() + settle;
    }
  }
}

void PtyClient::wait_for_exit() {
  // Until the client ends, copy what it writes; once every holder of its
  // side has closed the terminal there is nothing left to copy, and only
  // its exit is watched.
  for (bool open = true; child_.running();) {
    switch (child_.wait_until(Clock::time_point::max(), open ? master_.get() : -1)) {
      case ChildProcess::Wake::kReadable:
        open = read_some(0) != Read::kClosed;
        break;
      case ChildProcess::Wake::kSignal:
        if (auto sig = take_termination()) child_.end_with_signal(*sig);
        break;
      case ChildProcess::Wake::kEnded:
      case ChildProcess::Wake::kTimeout:
        break;
    }
  }
  // What is still buffered in the terminal; a descendant that kept the
  // terminal open must not hold the launcher up, hence no waiting here.
  while (read_some(0) == Read::kData) {
  }
  master_.reset();
}

std::optional<int> PtyClient::exit_status_within(milliseconds grace) {
  if (!child_.running()) return std::nullopt;
  return child_.wait(grace);
}

void PtyClient::end() {
  master_.reset();
  if (!child_.running()) return;
  // The hang-up alone ends most clients; then they are asked, then made.
  if (child_.wait_until(Clock::now() + kHangupGrace) != ChildProcess::Wake::kEnded) {
    child_.stop(SIGTERM, ChildProcess::kTerminateGrace);
  }
}

std::optional<PtyClient::WaitResult> PtyClient::find_first(
    const std::vector<std::string_view>& patterns) {
  std::optional<WaitResult> best;
  std::size_t best_at = std::string::npos;
  for (auto pattern : patterns) {
    std::size_t at = pending_.find(pattern);
    if (at < best_at) {
      best_at = at;
      best = WaitResult{Event::kMatched, pattern};
    }
  }
  if (best) {
    pending_.erase(0, best_at + best->pattern.size());
    line_start_ = false;
  }
  return best;
}

std::optional<std::string_view> prompt_at_end(std::string_view output, bool line_start,
                                              const std::vector<std::string_view>& prompts) {
  for (auto prompt : prompts) {
    if (prompt.empty() || !output.ends_with(prompt)) continue;
    std::size_t at = output.size() - prompt.size();
    bool starts_line = at == 0 ? line_start : output[at - 1] == '\n' || output[at - 1] == '\r';
    if (starts_line) return prompt;
  }
  return std::nullopt;
}

void PtyClient::keep_last(std::size_t keep) {
  if (pending_.size() <= keep) return;
  pending_.erase(0, pending_.size() - keep);
  line_start_ = false;
}

PtyClient::Read PtyClient::read_some(int timeout_ms) {
  if (!master_) return Read::kClosed;
  pollfd watch[2] = {{master_.get(), POLLIN, 0}, {termination_fd(), POLLIN, 0}};
  int ready = poll(watch, watch[1].fd >= 0 ? 2 : 1, timeout_ms);
  if (auto sig = take_termination()) child_.end_with_signal(*sig);
  if (ready < 0) return errno == EINTR ? Read::kNothing : Read::kClosed;
  if (!(watch[0].revents & (POLLIN | POLLHUP | POLLERR))) return Read::kNothing;
  char buffer[4096];
  ssize_t n = read(master_.get(), buffer, sizeof buffer);
  if (n < 0) {
    // EIO is how a terminal says that its other side is gone.
    return errno == EINTR || errno == EAGAIN ? Read::kNothing : Read::kClosed;
  }
  if (n == 0) return Read::kClosed;
  write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
  // What the wait in progress carried over, and the new output for it to look at.
  keep_last(keep_);
  pending_.append(buffer, static_cast<std::size_t>(n));
  return Read::kData;
}

}  // namespace gatehop
