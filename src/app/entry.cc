#include "app/entry.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "app/errors.h"
#include "app/link_argument.h"
#include "app/login_process.h"
#include "app/options.h"
#include "app/terminal_handover.h"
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
    int status = 0;
    try {
      RecordingHttpClient http(default_http_client(), log.record());
      RecordingProcessRunner processes(default_process_runner(), log.record());
      TerminalHandover handover(processes, LaunchSituation::current(handed_over));
      DesktopLinuxCommand command(http, processes, dialogs(), handover, link->text());
      // Every way out of this scope passes here: a normal finish, a fatal
      // error, a failure for the handler below, a termination signal.
      ScopeExit release([&] {
        command.release();
        log.note_command(command);
      });
      try {
        command.set_args_encrypted(link->text());
        login_process(command);
        log.end(0, "finished");
      } catch (const FatalError& fatal) {
        // Here, so the box comes before the clean-up above.
        status = end_with_fatal_error(fatal, log);
      }
    } catch (const std::exception& e) {
      status = report_failure(e.what(), log);
    }
    // A signal that closed a box, or came while the clean-up ran, still
    // ends the run as a signal does.
    take_termination();
    if (auto sig = noticed_termination()) {
      std::fflush(stdout);
      log.end(128 + *sig, "ended by signal " + std::to_string(*sig));
      return 128 + *sig;
    }
    return status;
  } catch (const FatalError& fatal) {
    return end_with_fatal_error(fatal, log);
  } catch (const HandedOver&) {
    // The session goes on in the terminal, which shows its own errors.
    log.end(0, "handed over to a terminal");
    return 0;
  } catch (const Terminated& terminated) {
    std::fflush(stdout);
    log.end(128 + terminated.signal, "ended by signal " + std::to_string(terminated.signal));
    return 128 + terminated.signal;
  }
}

}  // namespace

int run_launcher(int argc, char** argv) {
  keep_memory_private();
  if (auto status = run_option(argc, argv)) return *status;
  SupportLog log(argc > 0 ? argc - 1 : 0);
  int status = run_link(argc, argv, log);
  // One small append once the run is over: nothing of the run waits on it.
  log.write();
  return status;
}

}  // namespace gatehop
