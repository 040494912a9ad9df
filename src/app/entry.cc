#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "app/errors.h"
#include "app/link_argument.h"
#include "app/login_process.h"
#include "app/terminal_handover.h"
#include "base/debug.h"
#include "base/fatal_error.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "gui/dialogs.h"
#include "session/command.h"

namespace gatehop {
namespace {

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
  if constexpr (kDebugBuild) {
    // The link carries the access token (in the clear in a plain link): only
    // its length goes into the trace.
    std::printf("%s", argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) std::printf(" <argument of %zu characters>", std::strlen(argv[i]));
    std::printf("\n");
    debug_pause("ENTER to continue");
  }
  try {
    // The link itself, or the private file of a run that was handed over to
    // a terminal (see terminal_handover.h).
    bool handed_over = argc == 3 && argv[1] == kLinkFileOption;
    if (argc != 2 && !handed_over) throw FatalError{"invalid argument"};
    std::optional<LinkArgument> link;
    if (handed_over) {
      link.emplace(take_handed_over_link(argv[2]));
    } else {
      link.emplace(argv[1]);
    }
    TerminationSignals signals;
    try {
      TerminalHandover handover(default_process_runner(), LaunchSituation::current(handed_over));
      DesktopLinuxCommand command(default_http_client(), default_process_runner(), dialogs(),
                                  handover, link->text());
      // Every way out of this scope passes here: a normal finish, a fatal
      // error, a failure for the handler below, a termination signal.
      ScopeExit release([&command] { command.release(); });
      try {
        command.set_args_encrypted(link->text());
        login_process(command);
      } catch (const FatalError& fatal) {
        // Returned from here, so the box comes before the clean-up above.
        return end_with_fatal_error(fatal);
      }
    } catch (const std::exception& e) {
      return report_failure(e.what());
    }
  } catch (const FatalError& fatal) {
    return end_with_fatal_error(fatal);
  } catch (const HandedOver&) {
    // The session goes on in the terminal, which shows its own errors.
    return 0;
  } catch (const Terminated& terminated) {
    std::fflush(stdout);
    return 128 + terminated.signal;
  }
  return 0;
}

}  // namespace gatehop
