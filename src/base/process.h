// The process seam: starting the clients and ssh-add.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gatehop {

using Environment = std::map<std::string, std::string>;

class PtyClient;

// What answers a client that asks on its terminal (the RDP client's password
// and certificate prompts, rdp/password_dialogue.h). The process seam starts
// the client; the dialogue drives it.
class TerminalDialogue {
 public:
  virtual ~TerminalDialogue() = default;
  // Answers `client` until its session runs (and then waits for its end) or
  // it gives up: the run's status.
  virtual int drive(PtyClient& client) = 0;
  // What the dialogue types at the client's password prompt.
  virtual const std::string& password() const = 0;
  // Puts the client's certificate question to the user; the answer it types.
  virtual std::string ask_certificate() = 0;
};

// A helper's exit status (the negated signal number when a signal ended it,
// -9 when it was killed for taking too long) and what it printed.
struct HelperResult {
  int status = 0;
  std::string output;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts argv[0] (looked up in env's PATH when it holds no "/") with `env`
  // and the launcher's standard streams, waits for it and returns its exit
  // status, or the negated signal number when a signal ended it. Throws
  // Failure when it cannot be started.
  virtual int run(const std::vector<std::string>& argv, const Environment& env) = 0;
  // Starts argv[0] (looked up in env's PATH when it holds no "/") with `env`
  // and the launcher's standard streams, and waits until it ends, `done()`
  // says the wait is over (asked whenever `wake_fd` becomes readable; it
  // reads what woke it) or `limit` passes: its exit status when it ended,
  // nothing when it was left running on its own. A termination signal is
  // thrown as Terminated, the child left running. Throws Failure when it
  // cannot be started.
  virtual std::optional<int> start(const std::vector<std::string>& argv, const Environment& env,
                                   int wake_fd, const std::function<bool()>& done,
                                   std::chrono::milliseconds limit) = 0;
  // Starts argv[0] with the launcher's environment, its standard input a pipe
  // that receives `input`, and waits for it: its exit status and what it
  // wrote to standard output and error (at most kMaxCapturedOutput bytes),
  // which never reach the user's terminal. Throws Failure when it cannot be
  // started, or, once started, when `input` is not pure ASCII (nothing is
  // written then).
  virtual HelperResult run_with_ascii_input(const std::vector<std::string>& argv,
                                            const std::string& input) = 0;
  // Starts argv[0] with `env`, its standard input empty, and returns what it
  // wrote to standard output and error (at most kMaxCapturedOutput bytes).
  // One that has not ended after the capture time-out is killed; what it wrote
  // until then is returned. Throws Failure when it cannot be started.
  virtual std::string run_for_output(const std::vector<std::string>& argv,
                                     const Environment& env) = 0;
  // Starts argv[0] with the launcher's environment, its standard input a pipe
  // that receives `input` and its standard error discarded, and returns what
  // it wrote to standard output (at most kMaxCapturedOutput bytes) once it has
  // ended. Throws Failure when it cannot be started.
  virtual std::string run_for_output_with_input(const std::vector<std::string>& argv,
                                                const std::string& input) = 0;
  // Starts argv[0] (looked up in env's PATH when it holds no "/") under a
  // pseudo-terminal with `env`, and lets `dialogue` drive
  // it: the status the dialogue returns. From here on a closing terminal no
  // longer ends the launcher (SIGHUP ignored), which still has to report and
  // finish. Throws Failure when it cannot be started.
  virtual int run_on_terminal(const std::vector<std::string>& argv, const Environment& env,
                              TerminalDialogue& dialogue) = 0;
  // Whether `path` is an executable file.
  virtual bool can_run(const std::string& path) = 0;
};

// The signals a child gets back at their default disposition, whatever the
// launcher does with them while it waits (ignores Ctrl-C, catches SIGTERM):
// every child starts with these as a freshly started program would.
inline constexpr int kSignalsResetInChildren[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE,
                                                  SIGCHLD};

inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;
// How long a program whose output is captured may run (5 s for the launcher).
inline constexpr std::chrono::milliseconds kCaptureTimeout{5000};

// Starts real processes.
ProcessRunner& default_process_runner();
// The same with another capture time-out (tests).
std::unique_ptr<ProcessRunner> make_process_runner(std::chrono::milliseconds capture_timeout);

// The launcher's own environment as a map.
Environment current_environment();

// Sets a variable of the launcher's own environment, or removes it when
// `value` is nothing; every later child inherits the change.
void set_own_variable(const std::string& name, const std::optional<std::string>& value);

// Searched when the environment has no PATH (or an empty one), as execvp does.
inline const std::string kDefaultSearchPath = "/bin:/usr/bin";

// The path that `program` runs from: itself when it holds "/", otherwise the
// first executable file of that name in the directories of `search_path`
// (kDefaultSearchPath when it is empty; an empty entry in a non-empty one
// means the current folder); "" when there is none.
std::string find_program(const std::string& program, const std::string& search_path);

// The user's home directory: HOME, or the account's home when HOME is unset.
std::string home_directory();

}  // namespace gatehop
