#include "app/entry.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/errors.h"
#include "app/link_argument.h"
#include "app/login_process.h"
#include "base/debug.h"
#include "base/fatal_error.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "gui/dialogs.h"
#include "session/command.h"

namespace gatehop {
namespace {

// The launcher holds the access token from its first instruction on and
// passwords later: no core file, and no other process of the user's may read
// its memory (ptrace, /proc/PID/mem), as ssh-agent does. The clients start
// dumpable again (execve resets it); they inherit the soft core limit only.
void keep_memory_private() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
}

int report_failure(const std::string& text) {
  std::printf("Exception %s\n", text.c_str());
  if constexpr (kDebugBuild) {
    std::fflush(stdout);
    std::fprintf(stderr, "Traceback: %s\n", text.c_str());
  }
  std::fputs("ENTER to continue", stdout);
  wait_for_enter();
  // Status 0 although the run failed: the user has read the text already, and
  // what starts the launcher has always got 0 here. Fatal errors and signals
  // are the exits with a status of their own.
  return 0;
}

int end_with_fatal_error(const FatalError& fatal) {
  show_fatal_error(fatal);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int run_launcher(int argc, char** argv) {
  keep_memory_private();
  if constexpr (kDebugBuild) {
    // The link carries the access token (in the clear in a plain link): only
    // its length goes into the trace.
    std::printf("%s", argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) std::printf(" <argument of %zu characters>", std::strlen(argv[i]));
    std::printf("\n");
    debug_pause("ENTER to continue");
  }
  try {
    if (argc != 2) throw FatalError{"invalid argument"};
    LinkArgument link(argv[1]);
    TerminationSignals signals;
    int status = 0;
    try {
      LinuxCommand command(default_http_client(), default_process_runner(), dialogs());
      // Every way out of this scope passes here: a normal finish, a fatal
      // error, a failure for the handler below, a termination signal.
      ScopeExit release([&command] { command.release(); });
      try {
        command.set_args_encrypted(link.text());
        login_process(command);
      } catch (const FatalError& fatal) {
        // Here, so the box comes before the clean-up above.
        status = end_with_fatal_error(fatal);
      }
    } catch (const std::exception& e) {
      status = report_failure(e.what());
    }
    // A signal that closed a box, or came while the clean-up ran, still
    // ends the run as a signal does.
    take_termination();
    if (auto sig = noticed_termination()) {
      std::fflush(stdout);
      return 128 + *sig;
    }
    return status;
  } catch (const FatalError& fatal) {
    return end_with_fatal_error(fatal);
  } catch (const Terminated& terminated) {
    std::fflush(stdout);
    return 128 + terminated.signal;
  }
}

}  // namespace gatehop
