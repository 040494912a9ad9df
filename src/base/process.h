// The process seam: starting the clients and helpers, one LaunchSpec for
// every way a child is started.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace gatehop {

using Environment = std::map<std::string, std::string>;
// Variables set for one child; their values may be secrets ("SSHPASS").
using SecretEnvironment = std::map<std::string, Secret>;

// A child's environment: the launcher's own (or nothing, with `whole`),
// without the variables named in `unset`, with `set` laid over it.
struct LaunchEnvironment {
  LaunchEnvironment() = default;
  LaunchEnvironment(SecretEnvironment set_over_own, std::vector<std::string> unset_from_own)
      : set(std::move(set_over_own)), unset(std::move(unset_from_own)) {}
  // Exactly `env` (a self-check's machine, a test's environment).
  LaunchEnvironment(const Environment& env);  // NOLINT: a whole environment is one
  static LaunchEnvironment exactly(const Environment& env) { return LaunchEnvironment(env); }

  SecretEnvironment set;
  std::vector<std::string> unset;
  // `set` is the whole environment: nothing of the launcher's own.
  bool whole = false;
};

// What one of a child's standard streams is.
enum class Stream {
  kInherit,   // the launcher's own
  kNull,      // /dev/null
  kInput,     // standard input only: a pipe that receives LaunchSpec::input
  kCapture,   // standard output or error: a pipe whose text the launcher keeps
  kTerminal,  // a pseudo-terminal of its own, its controlling terminal
};

class Terminal;
class TerminalDialogue;

// One child to start and how the launcher waits for it.
struct LaunchSpec {
  // argv[0] is looked up in the child's PATH when it holds no "/".
  std::vector<std::string> argv;
  LaunchEnvironment env;
  Stream in = Stream::kInherit;
  Stream out = Stream::kInherit;
  Stream err = Stream::kInherit;
  Secret input;  // for in == kInput
  // How long the launcher waits: a child still running then is killed (and
  // what it wrote until then kept), or, with `leave_running`, left to run
  // on its own. Nothing: no limit.
  std::optional<std::chrono::milliseconds> limit;

  // A client in the user's terminal: Ctrl-C and Ctrl-\ are the client's alone
  // while it runs (as with system(3)), and from its start on a closing
  // terminal no longer ends the launcher (SIGHUP ignored), which still has
  // to report and finish.
  bool client_has_keyboard = false;
  // The wait also ends when `leave_running` says so, asked whenever
  // `wake_fd` becomes readable (it reads what woke it); the child is then
  // left running, as it is at the limit (a terminal emulator).
  int wake_fd = -1;
  std::function<bool()> leave_running;
  // Answers a child whose streams are on a terminal (the RDP prompt script):
  // its status is the run's. SIGHUP is ignored from the start on.
  TerminalDialogue* dialogue = nullptr;
  // A session of its own, without a controlling terminal: a program that is
  // to outlive whatever started the launcher, and its process group.
  bool new_session = false;
};

// How a launch ended: the exit status (the negated signal number when a
// signal ended it, -9 when it was killed at the limit, or the dialogue's
// status), nothing when it was left running; what it wrote to the captured
// streams (at most kMaxCapturedOutput bytes).
struct LaunchResult {
  std::optional<int> status;
  std::string output;
};

// A client that asks on its terminal, as the prompt script sees it: what it
// wrote, and what is typed to it. PtyClient is the real one; tests script one.
class Terminal {
 public:
  enum class Event { kMatched, kEnd, kTimeout };
  struct WaitResult {
    Event event;
    std::string_view pattern = {};  // the one found, when kMatched
  };

  virtual ~Terminal() = default;
  // Reads until one of `patterns` appears in what arrived since the last
  // match, the client's side closes, or `timeout` passes. The earliest match
  // in the output wins and everything up to its end is used up. For text the
  // client merely mentions; a prompt to answer is wait_for_prompt's.
  virtual WaitResult wait_for(const std::vector<std::string_view>& patterns,
                              std::chrono::milliseconds timeout) = 0;
  // Reads until the client waits at one of `prompts`: the prompt is the very
  // end of its output, begins a line (or begins what came after the last
  // prompt answered), and no more output follows for `settle`. Text that
  // merely holds a prompt (a line of output, a certificate's name printed
  // before the real question) never counts. Ends early when the client's side
  // closes or `timeout` passes. A match uses up all output; the caller is
  // to answer with a line.
  virtual WaitResult wait_for_prompt(const std::vector<std::string_view>& prompts,
                                     std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds settle) = 0;
  // The end of what arrived since the last match, as much as the last wait
  // needed (for the debug trace).
  virtual const std::string& pending() const = 0;
  virtual void send(std::string_view text) = 0;
  // The session is running: keep the client's output flowing until it exits.
  virtual void wait_for_exit() = 0;
  // The client's exit status once it has ended on its own within `grace`
  // (its side of the terminal already closed), or nothing; a signal gives
  // its negated number.
  virtual std::optional<int> exit_status_within(std::chrono::milliseconds grace) = 0;
};

// What answers a client that asks on its terminal (the RDP client's password
// and certificate prompts, rdp/password_dialogue.h). The process seam starts
// the client; the dialogue drives it.
class TerminalDialogue {
 public:
  virtual ~TerminalDialogue() = default;
  // Answers `client` until its session runs (and then waits for its end) or
  // it gives up: the run's status.
  virtual int drive(Terminal& client) = 0;
};

// A helper's exit status (the negated signal number when a signal ended it,
// -9 when it was killed for taking too long) and what it printed.
struct HelperResult {
  int status = 0;
  std::string output;
};

inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;
// How long a program whose output is captured may run (5 s for the launcher).
inline constexpr std::chrono::milliseconds kCaptureTimeout{5000};

class ProcessRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds capture_timeout = kCaptureTimeout)
      : capture_timeout_(capture_timeout) {}
  virtual ~ProcessRunner() = default;

  // Starts the child `spec` describes and waits for it as `spec` asks. A termination signal
  // noticed meanwhile is passed on to the child, which is stopped, and thrown
  // as Terminated (a child to be left running is left running). Throws
  // Failure when it cannot be started.
  virtual LaunchResult launch(const LaunchSpec& spec) = 0;
  // Whether `path` is an executable file.
  virtual bool can_run(const std::string& path) = 0;
  // How long a program whose output is captured may run.
  std::chrono::milliseconds capture_timeout() const { return capture_timeout_; }

  // The usual launches, each one LaunchSpec.

  // A client with the launcher's standard streams, Ctrl-C its own: its exit
  // status, or the negated signal number when a signal ended it.
  int run(const std::vector<std::string>& argv, LaunchEnvironment env);
  // A program with the launcher's standard streams, waited for until it ends,
  // `done()` says the wait is over (asked whenever `wake_fd` becomes
  // readable) or `limit` passes: its exit status when it ended, nothing when
  // it was left running on its own. A termination signal is thrown as
  // Terminated, the child left running.
  std::optional<int> start(const std::vector<std::string>& argv, const Environment& env,
                           int wake_fd, const std::function<bool()>& done,
                           std::chrono::milliseconds limit);
  // A helper with the launcher's environment, its standard input a pipe that
  // receives `input`: its exit status and what it wrote to standard output
  // and error, which never reach the user's terminal. Throws Failure, before
  // anything starts, when `input` is not pure ASCII.
  HelperResult run_with_ascii_input(const std::vector<std::string>& argv,
                                    const std::string& input);
  // A program with `env` and its standard input empty: what it wrote to
  // standard output and error. One that has not ended after the capture
  // time-out is killed; what it wrote until then is returned.
  std::string run_for_output(const std::vector<std::string>& argv, const Environment& env);
  // A program with the launcher's environment, its standard input a pipe
  // that receives `input` and its standard error discarded: what it wrote to
  // standard output, once it has ended (or the capture time-out passed).
  std::string run_for_output_with_input(const std::vector<std::string>& argv,
                                        const std::string& input);
  // A client under a pseudo-terminal of its own, driven by `dialogue`: the
  // status the dialogue returns.
  int run_on_terminal(const std::vector<std::string>& argv, LaunchEnvironment env,
                      TerminalDialogue& dialogue);

 private:
  std::chrono::milliseconds capture_timeout_;
};

// The signals a child gets back at their default disposition, whatever the
// launcher does with them while it waits (ignores Ctrl-C, catches SIGTERM):
// every child starts with these as a freshly started program would.
inline constexpr int kSignalsResetInChildren[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE,
                                                  SIGCHLD};

// A started child and the launcher's ends of its pipes and terminal.
struct StartedProcess {
  ChildProcess child;  // with a terminal, its signals go to its process group
  UniqueFd input;      // the write end of standard input, for kInput
  UniqueFd output;     // the read end of what is captured, for kCapture
  UniqueFd terminal;   // the terminal's master side, for kTerminal
};

// The one way the launcher starts a process: posix_spawn, with the signals
// of kSignalsResetInChildren at their defaults and an empty mask, descriptors
// 0-2 as the LaunchSpec asks and none above (whatever the launcher holds open: the
// vault connection, libcurl's own socket pair). A terminal is opened here;
// the child leads a new session whose controlling terminal it is, and the
// terminal does not echo. Every value of argv and the environment is checked
// for a NUL first; the environment's strings are wiped however it ends.
// Throws Failure when it cannot be started.
StartedProcess start_process(const LaunchSpec& spec);

// Starts real processes.
ProcessRunner& default_process_runner();
// The same with another capture time-out (tests).
std::unique_ptr<ProcessRunner> make_process_runner(std::chrono::milliseconds capture_timeout);

// The launcher's own environment as a map.
Environment current_environment();
// The environment `env` describes, as a map (the caller wipes what is secret).
Environment resolve_environment(const LaunchEnvironment& env);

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
