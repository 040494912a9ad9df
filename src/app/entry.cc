#include "app/entry.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <vector>

#include "app/detached_run.h"
#include "app/errors.h"
#include "app/link_argument.h"
#include "app/login_process.h"
#include "app/options.h"
#include "app/terminal_handover.h"
#include "base/debug.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/modules.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "gui/dialogs.h"
#include "session/command.h"
#include "support/recording_seams.h"
#include "support/support_log.h"
#include "vault/kept_answers.h"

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

void replace_standard_input() {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) close(null);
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
    // The link itself, the private file of a run that was handed over to a
    // terminal (see terminal_handover.h), or the pipe of a run that the
    // session-bus service started.
    auto request = link_request(argc, argv);
    if (!request) throw FatalError{"invalid argument"};
    const bool handed_over = request->source == LinkSource::handed_over_file;
    std::optional<LinkArgument> link;
    std::vector<KeptAnswer> answers;
    switch (request->source) {
      case LinkSource::handed_over_file: {
        HandoverContent content = take_handed_over_link(request->value);
        link.emplace(std::move(content.link));
        // The vault's answers that the first run read: not asked again.
        answers = parse_kept_answers(content.answers).value_or(std::vector<KeptAnswer>{});
        break;
      }
      case LinkSource::standard_input:
        link.emplace(read_link_from(STDIN_FILENO, kMaxSmallFileSize));
        // Nothing later (a prompt's ENTER, a client) reads the service's pipe.
        replace_standard_input();
        break;
      case LinkSource::argument:
        link.emplace(argv[1]);
        break;
    }
    TerminationSignals signals;
    int status = 0;
    bool handed_over_to_terminal = false;
    try {
      RecordingHttpClient recorded_http(default_http_client(), log.record());
      AnswerKeepingHttpClient http(recorded_http, std::move(answers));
      RecordingProcessRunner processes(default_process_runner(), log.record());
      TerminalHandover handover(processes, LaunchSituation::current(handed_over));
      LinuxCommand command(http, processes, dialogs());
      // Every way out of this scope passes here: a normal finish, a fatal
      // error, a failure for the handler below, a termination signal.
      ScopeExit release([&] {
        command.release();
        log.note_command(command);
      });
      try {
        command.read_records(parse_args(link->text()));
        // Before anything is checked out: the session goes on in the
        // terminal, which shows its own errors.
        handed_over_to_terminal = hand_over_login(command, handover, link->text(), &http);
        if (!handed_over_to_terminal) {
          command.check_out_if_asked();
          login_process(command);
          log.end(0, "finished");
        }
      } catch (const FatalError& fatal) {
        // Here, so the box comes before the clean-up above.
        status = end_with_fatal_error(fatal, log);
      }
    } catch (const std::exception& e) {
      status = report_failure(e.what(), log);
    }
    if (handed_over_to_terminal) {
      log.end(0, "handed over to a terminal");
      return 0;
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
  if (argc == 3 && argv[1] == kDetachOption) {
    return start_detached_run(argv[2], default_process_runner(), launcher_path());
  }
  SupportLog log(argc > 0 ? argc - 1 : 0);
  int status = run_link(argc, argv, log);
  // One small append once the run is over: nothing of the run waits on it.
  log.write();
  return status;
}

}  // namespace gatehop
