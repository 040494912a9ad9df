// Termination signals, noticed where the launcher waits rather than inside a
// signal handler: the handler only records the signal and writes one byte to
// a self-pipe that the wait loops poll beside their own descriptors.
#pragma once

#include <optional>

namespace gatehop {

// Catches SIGTERM, SIGINT and SIGHUP for its lifetime and restores the
// previous dispositions afterwards. One per run (the entry point's).
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
};

// The read end of the self-pipe (readable while a signal is pending), or -1
// when no TerminationSignals is installed.
int termination_fd();

// Whether a signal is pending; safe to call from a libcurl callback.
bool termination_pending();

// Takes the pending signal, if any, and clears it.
std::optional<int> take_termination();

// The first signal that was taken during this TerminationSignals' life,
// whatever became of it: a run that noticed one ends with 128 + its number,
// also when a clean-up took it so as not to be cut short.
std::optional<int> noticed_termination();

// Throws Terminated when a signal is pending.
void throw_if_terminated();

}  // namespace gatehop
