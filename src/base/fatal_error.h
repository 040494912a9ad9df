// How a run ends early: a fatal error, or a termination signal. Neither
// derives from std::exception, so no handler between the place that raises
// it and the entry point can take it for an ordinary failure; the entry point
// alone turns each into an exit status.
#pragma once

#include <string>

namespace gatehop {

// Raised where a problem ends the run (a refused link, a vault call that
// failed). The entry point shows its message in an "Error" box, lets the
// run's clean-up follow, and ends the run with status 1.
struct FatalError {
  std::string message;
};

// Raised once a termination signal (SIGTERM, or SIGINT/SIGHUP outside a
// client run) has been noticed: the run ends with status 128 + signal.
struct Terminated {
  int signal;
};

}  // namespace gatehop
