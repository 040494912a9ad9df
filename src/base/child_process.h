// A started child process, watched through a pidfd: every wait wakes on the
// child's exit or on a termination signal, never on a timer, so a client that
// ends is noticed at once and a fast one costs nothing extra.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "base/unique_fd.h"

namespace gatehop {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // What ended a wait.
  enum class Wake { kEnded, kSignal, kReadable, kTimeout };

  // How long a child gets to end after a passed-on termination signal
  // before it is killed.
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};

  ChildProcess() = default;
  // Watches `pid`, a child of this process not yet reaped. With `group`, the
  // signals sent to it go to the process group it leads.
  explicit ChildProcess(pid_t pid, bool group = false);
  // A child still running is killed and reaped: no way out leaves a stray.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // Its exit status once reaped; a signal gives its negated number.
  std::optional<int> status() const { return status_; }

  // Leaves the child to run on its own: it is neither killed nor waited for
  // any more (a terminal emulator that goes on after the launcher).
  void detach();

  // Sends `sig` to the child (or its group) while it runs.
  void signal(int sig) const;

  // Waits until the child ends, `extra_fd` (when not -1) is readable, a
  // termination signal is pending or `deadline` passes. The signal is left
  // pending for the caller. An ended child is reaped.
  Wake wait_until(Clock::time_point deadline, int extra_fd = -1);

  // Waits for the child's end, at most `limit` when one is given, and
  // returns its status, or nothing when the limit passed. A termination
  // signal is passed on, the child stopped, and the signal thrown as
  // Terminated.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Sends `sig`, gives the child `grace` to end, then kills it, and reaps
  // it. A termination signal that arrives meanwhile cuts the grace short
  // and stays pending.
  void stop(int sig, std::chrono::milliseconds grace);

  // Passes the termination signal `sig` on, stops the child with
  // kTerminateGrace, and throws Terminated: the run ends with its clean-up.
  [[noreturn]] void end_with_signal(int sig);

 private:
  bool reap(bool block);
  void reset();

  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd exit_fd_;  // readable once the child has ended; none on old kernels
  std::optional<int> status_;
};

}  // namespace gatehop
