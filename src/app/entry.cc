#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/errors.h"
#include "app/link_argument.h"
#include "app/login_process.h"
#include "app/options.h"
#include "base/debug.h"
#include "base/fatal_error.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "gui/dialogs.h"
#include "session/command.h"
#include "support/recording_seams.h"
#include "support/support_log.h"

namespace gatehop {
namespace {

int report_failure(const std::string& text, SupportLog& log) {
  std::printf("Exception %s\n", text.c_str());
  if constexpr (kDebugBuild) {
    std::fflush(stdout);
    std::fprintf(stderr, "Traceback: %s\n", text.c_str());
  }
  // Written before the wait: a terminal closed on the prompt still leaves it.
  log.end(0, "failure: " + text);
  log.write();
  std::fputs("ENTER to continue", stdout);
  wait_for_enter();
  // Status 0 although the run failed: the user has read the text already, and
  // what starts the launcher has always got 0 here. Fatal errors and signals
  // are the exits with a status of their own.
  return 0;
}

int end_with_fatal_error(const FatalError& fatal, SupportLog& log) {
  log.end(1, "fatal error: " + fatal.message);
  show_fatal_error(fatal);
  std::fflush(stdout);
  return 1;
}

int run_link(int argc, char** argv, SupportLog& log) {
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
    try {
      RecordingHttpClient http(default_http_client(), log.record());
      RecordingProcessRunner processes(default_process_runner(), log.record());
      LinuxCommand command(http, processes, dialogs());
      // Every way out of this scope passes here: a normal finish, a fatal
      // error, a failure for the handler below, a termination signal.
      ScopeExit release([&] {
        command.release();
        log.note_command(command);
      });
      try {
        command.set_args_encrypted(link.text());
        login_process(command, [&](int status) {
          std::vector<std::string> client = command.shell_command();
          client.insert(client.end(), command.shell_params().begin(), command.shell_params().end());
          log.client_ended(processes, client, status);
        });
      } catch (const FatalError& fatal) {
        // Returned from here, so the box comes before the clean-up above.
        return end_with_fatal_error(fatal, log);
      }
    } catch (const std::exception& e) {
      return report_failure(e.what(), log);
    }
  } catch (const FatalError& fatal) {
    return end_with_fatal_error(fatal, log);
  } catch (const Terminated& terminated) {
    std::fflush(stdout);
    log.end(128 + terminated.signal, "ended by signal " + std::to_string(terminated.signal));
    return 128 + terminated.signal;
  }
  log.end(0, "finished");
  return 0;
}

}  // namespace

int run_launcher(int argc, char** argv) {
  if (auto status = run_option(argc, argv)) return *status;
  SupportLog log(argc > 0 ? argc - 1 : 0);
  int status = run_link(argc, argv, log);
  // One small append once the run is over: nothing of the run waits on it.
  log.write();
  return status;
}

}  // namespace gatehop
