#include "base/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/pty_client.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "base/text.h"

extern char** environ;

namespace gatehop {
namespace {

using std::chrono::milliseconds;

[[noreturn]] void cannot_prepare(const char* what, int rc) {
  throw Failure(std::string("cannot prepare a child's ") + what + ": " + std::strerror(rc));
}

// Spawn attributes that give the child the default dispositions of
// kSignalsResetInChildren and an empty mask, and with `new_session` a
// session of its own (to take a terminal as its controlling one).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_session) {
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) cannot_prepare("signals", rc);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kSignalsResetInChildren) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    int rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    if (rc != 0) {
      posix_spawnattr_destroy(&attr_);
      cannot_prepare("signals", rc);
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The descriptors a child starts with: 0-2 as its LaunchSpec arranges them,
// and nothing above.
class FileActions {
 public:
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      cannot_prepare("descriptors", rc);
    }
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void open(int target, const char* path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0));
  }
  const posix_spawn_file_actions_t* get() {
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    return &actions_;
  }

 private:
  static void check(int rc) {
    if (rc != 0) cannot_prepare("descriptors", rc);
  }
  posix_spawn_file_actions_t actions_;
};

// A new pseudo-terminal: its master side, and its other side opened here
// (without becoming the launcher's controlling terminal) so that its modes
// are set before the child can read them. The terminal does not echo: a
// password typed into it must not come back as client output, which the
// launcher copies to its own.
struct NewTerminal {
  UniqueFd master;
  UniqueFd slave;
  std::string slave_path;
};

NewTerminal open_terminal() {
  NewTerminal t;
  // A copy of the master in any later child would keep the terminal from
  // hanging up when the launcher closes it.
  t.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master) throw Failure(std::string("cannot open a terminal: ") + std::strerror(errno));
  char name[128];
  if (grantpt(t.master.get()) != 0 || unlockpt(t.master.get()) != 0 ||
      ptsname_r(t.master.get(), name, sizeof name) != 0) {
    throw Failure(std::string("cannot open a terminal: ") + std::strerror(errno));
  }
  t.slave_path = name;
  t.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.slave) throw Failure(std::string("cannot open a terminal: ") + std::strerror(errno));
  struct termios modes;
  if (tcgetattr(t.slave.get(), &modes) != 0) {
    throw Failure(std::string("cannot set a terminal's modes: ") + std::strerror(errno));
  }
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (tcsetattr(t.slave.get(), TCSANOW, &modes) != 0) {
    throw Failure(std::string("cannot set a terminal's modes: ") + std::strerror(errno));
  }
  return t;
}

bool named_in(std::string_view entry, const std::vector<std::string>& names) {
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "NAME=value" for every variable the child gets. Never grown: a short entry
// moved into a larger vector leaves its text behind; the caller wipes them.
void environment_strings(const LaunchEnvironment& env, const std::string& program,
                         std::vector<std::string>& out) {
  std::size_t own = 0;
  if (!env.whole) {
    for (char** e = environ; e && *e; ++e) ++own;
  }
  out.reserve(own + env.set.size());
  if (!env.whole) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry = *e;
      if (entry.find('=') == std::string_view::npos || named_in(entry, env.unset)) continue;
      auto name = std::string(entry.substr(0, entry.find('=')));
      if (env.set.count(name)) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env.set) {
    refuse_nul(value.text(), "the variable " + name + " of " + program);
    std::string& entry = out.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value.text());
  }
}

std::string search_path_of(const std::vector<std::string>& env_strings) {
  for (const auto& entry : env_strings) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "";
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

LaunchEnvironment::LaunchEnvironment(const Environment& env) : whole(true) {
  for (const auto& [name, value] : env) set.emplace(name, Secret(std::string_view(value)));
}

StartedProcess start_process(const LaunchSpec& spec) {
  if (spec.argv.empty()) throw Failure("no client command to run");
  const std::string& program = spec.argv[0];
  for (const auto& arg : spec.argv) refuse_nul(arg, "an argument of " + program);
  std::vector<std::string> env_strings;
  // The environment may hold a secret for the child (SSHPASS, FreeRDP 3's
  // arguments).
  ScopeExit wipe_env([&env_strings] {
    for (auto& s : env_strings) wipe_secret(s);
  });
  environment_strings(spec.env, program, env_strings);
  std::string path = find_program(program, search_path_of(env_strings));
  if (path.empty()) throw Failure("cannot start " + program + ": program not found");

  const Stream streams[] = {spec.in, spec.out, spec.err};
  const bool on_terminal = std::find(std::begin(streams), std::end(streams), Stream::kTerminal) !=
                           std::end(streams);
  StartedProcess started;
  // The child's ends, closed here once it has them.
  UniqueFd input_end, output_end;
  NewTerminal terminal;
  FileActions actions;
  bool terminal_opened = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    switch (streams[fd]) {
      case Stream::kInherit:
        break;
      case Stream::kNull:
        actions.open(fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        break;
      case Stream::kInput:
        if (fd != STDIN_FILENO) throw Failure("input is for standard input only");
        if (!open_pipe(input_end, started.input)) throw Failure("cannot create a pipe");
        actions.dup(input_end.get(), fd);
        break;
      case Stream::kCapture:
        if (fd == STDIN_FILENO) throw Failure("standard input cannot be captured");
        if (!output_end && !open_pipe(started.output, output_end)) {
          throw Failure("cannot create a pipe");
        }
        actions.dup(output_end.get(), fd);
        break;
      case Stream::kTerminal:
        if (!terminal_opened) {
          terminal = open_terminal();
          terminal_opened = true;
          // Opened by the child after it has become a session leader, and
          // without O_NOCTTY: that makes it the child's controlling
          // terminal, with the child's process group in the foreground.
          actions.open(fd, terminal.slave_path.c_str(), O_RDWR);
        } else {
          actions.dup(streams[STDIN_FILENO] == Stream::kTerminal ? STDIN_FILENO : STDOUT_FILENO,
                      fd);
        }
        break;
    }
  }
  SpawnAttributes attributes(on_terminal || spec.new_session);
  auto c_args_source = spec.argv;
  auto c_args = c_strings(c_args_source);
  auto c_env = c_strings(env_strings);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), c_args.data(),
                       c_env.data());
  if (rc != 0) throw Failure("cannot start " + program + ": " + std::strerror(rc));
  started.child = ChildProcess(pid, /*group=*/on_terminal);
  // posix_spawn returns once the child has exec'd: its ends are its own now,
  // and the terminal hangs up once the child's side alone has closed it.
  started.terminal = std::move(terminal.master);
  return started;
}

namespace {

// Appends what `fd` (non-blocking) holds, up to kMaxCapturedOutput in all:
// one read, or with `all` until it is empty; false once its writers have
// closed it.
bool read_available(int fd, std::string& output, bool all) {
  for (;;) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    std::size_t room = kMaxCapturedOutput - output.size();
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    if (!all || output.size() == kMaxCapturedOutput) return true;
  }
}

// What the child writes to `read_end` until it ends, its output closes or
// `deadline` passes (then it is killed); a termination signal is passed on
// to it and thrown.
std::string capture_output(ChildProcess& child, UniqueFd& read_end,
                           ChildProcess::Clock::time_point deadline) {
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  std::string output;
  for (bool open = true; open;) {
    switch (child.wait_until(deadline, read_end.get())) {
      case ChildProcess::Wake::kReadable:
        open = read_available(read_end.get(), output, false);
        break;
      case ChildProcess::Wake::kEnded:
        // All it wrote is in the pipe now; a descendant that kept the
        // pipe open must not hold the launcher up.
        read_available(read_end.get(), output, true);
        open = false;
        break;
      case ChildProcess::Wake::kSignal:
        if (auto sig = take_termination()) child.end_with_signal(*sig);
        break;
      case ChildProcess::Wake::kTimeout:
        child.stop(SIGKILL, {});
        open = false;
        break;
    }
  }
  return output;
}

// While a client has the keyboard, Ctrl-C and Ctrl-\ are the client's alone
// (as with system(3)).
class KeyboardToClient {
 public:
  KeyboardToClient() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~KeyboardToClient() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  KeyboardToClient(const KeyboardToClient&) = delete;
  KeyboardToClient& operator=(const KeyboardToClient&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

void ignore_hangups() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, nullptr);
}

// Writes the whole input and closes the pipe. It is far smaller than a pipe
// holds (a key, a password), and a reader that went away must not kill the
// launcher with SIGPIPE.
void feed(UniqueFd& input, const Secret& text) {
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  write_all(input.get(), text.text());
  input.reset();
  sigaction(SIGPIPE, &saved, nullptr);
}

class RealProcessRunner : public ProcessRunner {
 public:
  explicit RealProcessRunner(milliseconds capture_timeout) : ProcessRunner(capture_timeout) {}

  LaunchResult launch(const LaunchSpec& spec) override {
    const bool on_terminal = spec.in == Stream::kTerminal || spec.out == Stream::kTerminal ||
                             spec.err == Stream::kTerminal;
    if (on_terminal && !spec.dialogue) throw Failure("a client on a terminal needs a dialogue");
    if (on_terminal || spec.client_has_keyboard) ignore_hangups();
    std::optional<KeyboardToClient> keyboard;
    if (spec.client_has_keyboard) keyboard.emplace();

    StartedProcess started = start_process(spec);
    if (on_terminal) {
      PtyClient client(std::move(started.child), std::move(started.terminal));
      return {spec.dialogue->drive(client), ""};
    }
    ChildProcess& child = started.child;
    const auto deadline = spec.limit ? ChildProcess::Clock::now() + *spec.limit
                                     : ChildProcess::Clock::time_point::max();
    if (started.input) feed(started.input, spec.input);
    LaunchResult result;
    if (started.output) {
      result.output = capture_output(child, started.output, deadline);
      // Its output is closed: what is left is its exit, within the same time.
      if (child.running()) {
        std::optional<milliseconds> left;
        if (spec.limit) {
          left = std::max(std::chrono::ceil<milliseconds>(deadline - ChildProcess::Clock::now()),
                          milliseconds{0});
        }
        if (!child.wait(left)) child.stop(SIGKILL, {});
      }
      result.status = child.status().value_or(-SIGKILL);
      return result;
    }
    for (;;) {
      switch (child.wait_until(deadline, spec.leave_running ? spec.wake_fd : -1)) {
        case ChildProcess::Wake::kEnded:
          result.status = child.status();
          return result;
        case ChildProcess::Wake::kReadable:
          if (!spec.leave_running()) break;
          child.detach();
          return result;
        case ChildProcess::Wake::kTimeout:
          if (spec.leave_running) {
            child.detach();
          } else {
            child.stop(SIGKILL, {});
            result.status = -SIGKILL;
          }
          return result;
        case ChildProcess::Wake::kSignal:
          if (spec.leave_running) {
            child.detach();
            throw Terminated{take_termination().value_or(SIGTERM)};
          }
          if (auto sig = take_termination()) child.end_with_signal(*sig);
          break;
      }
    }
  }

  bool can_run(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  }
};

// How long ssh-add may take: it hands the key to an agent, which answers at
// once unless it is stuck (a confirmation no one sees, a hung forwarded
// socket). A stuck one must not hold the account for the rest of the day.
constexpr milliseconds kHelperLimit{30000};

LaunchSpec spec_of(const std::vector<std::string>& argv, LaunchEnvironment env = {}) {
  LaunchSpec spec;
  spec.argv = argv;
  spec.env = std::move(env);
  return spec;
}

}  // namespace

int ProcessRunner::run(const std::vector<std::string>& argv, LaunchEnvironment env) {
  LaunchSpec spec = spec_of(argv, std::move(env));
  spec.client_has_keyboard = true;
  return launch(spec).status.value_or(-SIGKILL);
}

std::optional<int> ProcessRunner::start(const std::vector<std::string>& argv,
                                        const Environment& env, int wake_fd,
                                        const std::function<bool()>& done, milliseconds limit) {
  LaunchSpec spec = spec_of(argv, LaunchEnvironment::exactly(env));
  spec.wake_fd = wake_fd;
  spec.leave_running = done ? done : [] { return false; };
  spec.limit = limit;
  return launch(spec).status;
}

HelperResult ProcessRunner::run_with_ascii_input(const std::vector<std::string>& argv,
                                                 const std::string& input) {
  if (!std::all_of(input.begin(), input.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    throw Failure("the private key is not ASCII text");
  }
  LaunchSpec spec = spec_of(argv);
  spec.in = Stream::kInput;
  spec.input = Secret(std::string_view(input));
  spec.out = spec.err = Stream::kCapture;
  spec.limit = kHelperLimit;
  LaunchResult result = launch(spec);
  return {result.status.value_or(-SIGKILL), std::move(result.output)};
}

std::string ProcessRunner::run_for_output(const std::vector<std::string>& argv,
                                          const Environment& env) {
  LaunchSpec spec = spec_of(argv, LaunchEnvironment::exactly(env));
  spec.in = Stream::kNull;
  spec.out = spec.err = Stream::kCapture;
  spec.limit = capture_timeout_;
  return launch(spec).output;
}

std::string ProcessRunner::run_for_output_with_input(const std::vector<std::string>& argv,
                                                     const std::string& input) {
  LaunchSpec spec = spec_of(argv);
  spec.in = Stream::kInput;
  spec.input = Secret(std::string_view(input));
  spec.out = Stream::kCapture;
  spec.err = Stream::kNull;
  spec.limit = capture_timeout_;
  return launch(spec).output;
}

int ProcessRunner::run_on_terminal(const std::vector<std::string>& argv, LaunchEnvironment env,
                                   TerminalDialogue& dialogue) {
  LaunchSpec spec = spec_of(argv, std::move(env));
  spec.in = spec.out = spec.err = Stream::kTerminal;
  spec.dialogue = &dialogue;
  return launch(spec).status.value_or(-SIGKILL);
}

ProcessRunner& default_process_runner() {
  static RealProcessRunner runner(kCaptureTimeout);
  return runner;
}

std::unique_ptr<ProcessRunner> make_process_runner(milliseconds capture_timeout) {
  return std::make_unique<RealProcessRunner>(capture_timeout);
}

void set_own_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Environment resolve_environment(const LaunchEnvironment& spec) {
  Environment env;
  if (!spec.whole) env = current_environment();
  for (const auto& name : spec.unset) env.erase(name);
  for (const auto& [name, value] : spec.set) env[name] = value.text();
  return env;
}

std::string find_program(const std::string& program, const std::string& search_path_in) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return "";
  // Without a PATH, search where execvp would, not the current folder: a
  // stray "./ssh" must never be what the launcher starts.
  const std::string& search_path = search_path_in.empty() ? kDefaultSearchPath : search_path_in;
  std::size_t start = 0;
  for (;;) {
    auto end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace gatehop
