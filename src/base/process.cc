#include "base/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/child_process.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/pty_client.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace gatehop {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawn attributes that give the child the default dispositions of
// kSignalsResetInChildren and an empty mask.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(posix_spawnattr_init(&attr_));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kSignalsResetInChildren) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    try {
      check(posix_spawnattr_setsigdefault(&attr_, &defaults));
      check(posix_spawnattr_setsigmask(&attr_, &empty));
      check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    } catch (...) {
      posix_spawnattr_destroy(&attr_);
      throw;
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw Failure(std::string("cannot prepare a child's signals: ") + std::strerror(rc));
  }
  posix_spawnattr_t attr_;
};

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
// `timeout` passes (then it is killed); a termination signal is passed on to
// it and thrown.
std::string capture_output(ChildProcess& child, UniqueFd& read_end,
                           std::chrono::milliseconds timeout) {
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  std::string output;
  const auto deadline = ChildProcess::Clock::now() + timeout;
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
  // Its output is closed: what is left is its exit, within the same time.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
  if (!child.wait(std::max(left, std::chrono::milliseconds{0}))) child.stop(SIGKILL, {});
  return output;
}

// How long ssh-add may take: it hands the key to an agent, which answers at
// once unless it is stuck (a confirmation no one sees, a hung forwarded
// socket). A stuck one must not hold the account for the rest of the day.
constexpr std::chrono::milliseconds kHelperLimit{30000};

// The descriptors a child starts with: 0-2 as the caller arranges them, and
// nothing above, whatever the launcher holds open (the vault connection,
// libcurl's own socket pair).
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  FileActions& dup(int fd, int target) {
    check(posix_spawn_file_actions_adddup2(&actions_, fd, target));
    return *this;
  }
  FileActions& null(int target) {
    check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                           target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
    return *this;
  }
  const posix_spawn_file_actions_t* get() {
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    return &actions_;
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw Failure(std::string("cannot prepare a child's descriptors: ") +
                               std::strerror(rc));
  }
  posix_spawn_file_actions_t actions_;
};

// Starts argv with the descriptors `actions` arranges, and none above 2.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, FileActions& actions) {
  if (argv.empty()) throw Failure("no client command to run");
  auto path_it = env.find("PATH");
  std::string path = find_program(argv[0], path_it == env.end() ? "" : path_it->second);
  if (path.empty()) throw Failure("cannot start " + argv[0] + ": program not found");

  for (const auto& arg : argv) refuse_nul(arg, "an argument of " + argv[0]);
  for (const auto& [name, value] : env) refuse_nul(value, "the variable " + name + " of " + argv[0]);
  SpawnAttributes attributes;
  const posix_spawn_file_actions_t* file_actions = actions.get();
  std::vector<std::string> args = argv;
  std::vector<std::string> env_strings;
  // The environment may hold a secret for the child (SSHPASS).
  ScopeExit wipe_env([&env_strings] {
    for (auto& s : env_strings) wipe_secret(s);
  });
  // Never grown: a short entry moved into a larger vector leaves its text behind.
  env_strings.reserve(env.size());
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_strings);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), file_actions, attributes.get(), c_args.data(),
                       c_env.data());
  if (rc != 0) throw Failure("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// While a client runs, Ctrl-C and Ctrl-\ are the client's alone (as with
// system(3)); a closing terminal must not end the launcher before it has
// reported and finished, so SIGHUP stays ignored for the rest of the run.
class ClientSignals {
 public:
  ClientSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
    sigaction(SIGHUP, &ignore, nullptr);
  }
  ~ClientSignals() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

class RealProcessRunner : public ProcessRunner {
 public:
  explicit RealProcessRunner(std::chrono::milliseconds capture_timeout)
      : capture_timeout_(capture_timeout) {}

  int run(const std::vector<std::string>& argv, const Environment& env) override {
    ClientSignals signals;
    FileActions actions;
    ChildProcess client(spawn(argv, env, actions));
    return *client.wait();
  }

  std::optional<int> start(const std::vector<std::string>& argv, const Environment& env,
                           int wake_fd, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) override {
    FileActions actions;
    ChildProcess child(spawn(argv, env, actions));
    const auto deadline = ChildProcess::Clock::now() + limit;
    for (;;) {
      switch (child.wait_until(deadline, wake_fd)) {
        case ChildProcess::Wake::kEnded:
          return child.status();
        case ChildProcess::Wake::kReadable:
          if (!done()) break;
          [[fallthrough]];
        case ChildProcess::Wake::kTimeout:
          child.detach();
          return std::nullopt;
        case ChildProcess::Wake::kSignal:
          child.detach();
          throw Terminated{take_termination().value_or(SIGTERM)};
      }
    }
  }

  HelperResult run_with_ascii_input(const std::vector<std::string>& argv,
                                    const std::string& input) override {
    UniqueFd read_end, write_end, out_read, out_write;
    if (!open_pipe(read_end, write_end) || !open_pipe(out_read, out_write)) {
      throw Failure("cannot create a pipe");
    }
    ChildProcess helper(spawn(argv, current_environment(),
                              FileActions()
                                  .dup(read_end.get(), STDIN_FILENO)
                                  .dup(out_write.get(), STDOUT_FILENO)
                                  .dup(out_write.get(), STDERR_FILENO)));
    read_end.reset();
    out_write.reset();

    bool ascii = std::all_of(input.begin(), input.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A reader that went away must not kill the launcher with SIGPIPE.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    if (ascii) write_all(write_end.get(), input);
    write_end.reset();
    sigaction(SIGPIPE, &saved, nullptr);
    HelperResult result;
    result.output = capture_output(helper, out_read, kHelperLimit);
    result.status = helper.status().value_or(-SIGKILL);
    if (!ascii) throw Failure("the private key is not ASCII text");
    return result;
  }

  std::string run_for_output(const std::vector<std::string>& argv,
                             const Environment& env) override {
    UniqueFd read_end, write_end;
    if (!open_pipe(read_end, write_end)) throw Failure("cannot create a pipe");
    ChildProcess child(spawn(argv, env,
                             FileActions()
                                 .null(STDIN_FILENO)
                                 .dup(write_end.get(), STDOUT_FILENO)
                                 .dup(write_end.get(), STDERR_FILENO)));
    write_end.reset();

    return capture_output(child, read_end, capture_timeout_);
  }

  std::string run_for_output_with_input(const std::vector<std::string>& argv,
                                        const std::string& input) override {
    UniqueFd in_read, in_write, out_read, out_write;
    if (!open_pipe(in_read, in_write) || !open_pipe(out_read, out_write)) {
      throw Failure("cannot create a pipe");
    }
    ChildProcess child(spawn(argv, current_environment(),
                             FileActions()
                                 .dup(in_read.get(), STDIN_FILENO)
                                 .dup(out_write.get(), STDOUT_FILENO)
                                 .null(STDERR_FILENO)));
    in_read.reset();
    out_write.reset();

    // The input is read whole before any output is written (ssh-keygen -y),
    // and is far smaller than a pipe holds.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    write_all(in_write.get(), input);
    in_write.reset();
    sigaction(SIGPIPE, &saved, nullptr);

    return capture_output(child, out_read, capture_timeout_);
  }

  int run_on_terminal(const std::vector<std::string>& argv, const Environment& env,
                      TerminalDialogue& dialogue) override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, nullptr);
    PtyClient client(argv, env);
    return dialogue.drive(client);
  }

  bool can_run(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  }

 private:
  std::chrono::milliseconds capture_timeout_;
};

}  // namespace

ProcessRunner& default_process_runner() {
  static RealProcessRunner runner(kCaptureTimeout);
  return runner;
}

std::unique_ptr<ProcessRunner> make_process_runner(std::chrono::milliseconds capture_timeout) {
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
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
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
