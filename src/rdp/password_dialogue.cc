#include "rdp/password_dialogue.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/debug.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/process.h"
#include "base/termination.h"

namespace gatehop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the client says, as literal text. The certificate question is
// recognised by "Y/T/N" alone: a "(.*)Y/T/N" search finds exactly the output
// that holds it.
constexpr std::string_view kPasswordPrompt = "Password";
constexpr std::string_view kCertificateQuestion = "Y/T/N";
constexpr std::string_view kAuthFailure = "Authentication failure";
// FreeRDP 3 asks for a domain when the login name has none and no "/d:" is
// given, after the certificate answer or first when the certificate is known.
constexpr std::string_view kDomainPrompt = "Domain:";
// What FreeRDP 2 and 3 print for a wrong password (neither says
// "Authentication failure"), and their exit status then.
constexpr std::string_view kAuthFailedError = "ERRCONNECT_AUTHENTICATION_FAILED";
constexpr int kClientAuthFailedStatus = 132;

// How long a client told "N" gets to leave by itself, printing what it has
// to say, before it is hung up on.
constexpr milliseconds kRefusalGrace{500};
// How long a client that is no longer driven gets after each signal before
// the next, harder one.
constexpr milliseconds kHangupGrace{500};
constexpr milliseconds kTerminateGrace{1000};
// How long a client whose terminal side has closed gets to exit before its
// status is taken as unknown.
constexpr milliseconds kExitGrace{2000};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The command line as the debug trace shows it: every element with its
// whitespace and quotes escaped, so it splits back into the same arguments.
// A gateway token in the login name ("token~{token}%{name}") is masked.
[[maybe_unused]] std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::string element : argv) {
    if (auto token = element.find("token~"); token != std::string::npos) {
      auto end = element.find('%', token);
      element.replace(token + 6, end == std::string::npos ? end : end - token - 6, "***");
    }
    if (!line.empty()) line.push_back(' ');
    for (char c : element) {
      bool separates = std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"';
      if (separates) line.push_back('\\');
      line.push_back(c);
    }
  }
  return line;
}

// A client running under a pseudo-terminal. Whatever it writes is copied to
// standard output as it is read. A client still running when this object
// goes away is ended and reaped, so no return path leaves a stray process.
class PtyClient {
 public:
  enum class Event { kMatched, kEnd, kTimeout };
  struct WaitResult {
    Event event;
    std::string_view pattern = {};  // the one found, when kMatched
  };

  explicit PtyClient(const std::vector<std::string>& raw_argv) {
    if (raw_argv.empty()) throw Failure("no client command to run");
    std::vector<std::string> args;
    for (const auto& element : raw_argv) args.push_back(unescape_backslashes(element));
    const char* search_path = std::getenv("PATH");
    std::string path = find_program(args[0], search_path ? search_path : "");
    if (path.empty()) throw Failure("cannot start " + args[0] + ": program not found");
    start(path, args);
  }

  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;

  ~PtyClient() { end(); }

  // Reads until one of `patterns` appears in what arrived since the last
  // match, the client's side closes, or `timeout` passes. The earliest match
  // in the output wins and everything up to its end is used up.
  WaitResult wait_for(const std::vector<std::string_view>& patterns, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t searched = 0;  // offsets before this hold no complete match
    for (;;) {
      if (auto found = find_first(patterns, searched)) return *found;
      std::size_t longest = 0;
      for (auto p : patterns) longest = std::max(longest, p.size());
      searched = pending_.size() >= longest ? pending_.size() - longest + 1 : 0;

      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {Event::kTimeout};
      if (read_some(static_cast<int>(left.count())) == Read::kClosed) return {Event::kEnd};
    }
  }

  // What arrived since the last match (for the debug trace).
  const std::string& pending() const { return pending_; }

  void send(std::string_view text) { write_all(master_, text); }

  // The session is running: keep copying what the client writes, so that it
  // never blocks on a full terminal, and keep the terminal open (closing it
  // would hang the client up) until the client has exited.
  void wait_for_exit() {
    bool open = true;
    for (;;) {
      pid_t r = waitpid(pid_, nullptr, open ? WNOHANG : 0);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      // Once every holder of the client's side has closed it there is
      // nothing left to copy, and poll would no longer wait.
      if (open) open = read_some(250) != Read::kClosed;
    }
    pid_ = -1;
    // What is still buffered in the terminal; a descendant that kept the
    // terminal open must not hold the launcher up, hence no waiting here.
    while (read_some(0) == Read::kData) {
    }
    close_master();
  }

  // The client's exit status once it has ended on its own within `grace`
  // (its side of the terminal already closed), or nothing; a signal gives
  // its negated number.
  std::optional<int> exit_status_within(milliseconds grace) {
    if (pid_ <= 0 || !reaped_within(grace)) return std::nullopt;
    pid_ = -1;
    return status_;
  }

  // Stops driving the client: hangs its terminal up, then asks it to
  // terminate, then kills it, each after a short grace, and reaps it. The
  // signals go to its process group, which holds whatever it started on the
  // terminal; as a session leader it cannot have left that group.
  void end() {
    close_master();
    if (pid_ <= 0) return;
    if (!reaped_within(kHangupGrace)) {
      kill(-pid_, SIGTERM);
      if (!reaped_within(kTerminateGrace)) {
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    pid_ = -1;
  }

 private:
  void start(const std::string& path, std::vector<std::string>& args) {
    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    std::vector<char*> c_args;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      int err = errno;
      close(report[0]);
      close(report[1]);
      throw Failure("cannot start " + args[0] + ": " + std::strerror(err));
    }
    if (pid == 0) exec_child(report, path.c_str(), c_args.data());

    close(report[1]);
    // A copy of the master in any later child would keep the terminal from
    // hanging up when the launcher closes it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    pid_ = pid;
    master_ = master;
    int exec_errno = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
      end();
      throw Failure("cannot start " + args[0] + ": " + std::strerror(exec_errno));
    }
  }

  [[noreturn]] static void exec_child(const int report[2], const char* path, char* const argv[]) {
    close(report[0]);
    // The terminal does not echo: the password typed into it must not come
    // back as client output, which the launcher copies to its own.
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) == 0) {
      modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
      tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
    // The launcher may ignore or block these while a client runs; the client
    // gets them as a freshly started program would, so a hang-up ends it.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) {
      sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execv(path, argv);
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }

  std::optional<WaitResult> find_first(const std::vector<std::string_view>& patterns,
                                       std::size_t from) {
    std::optional<WaitResult> best;
    std::size_t best_at = std::string::npos;
    for (auto pattern : patterns) {
      std::size_t at = pending_.find(pattern, from);
      if (at < best_at) {
        best_at = at;
        best = WaitResult{Event::kMatched, pattern};
      }
    }
    if (best) pending_.erase(0, best_at + best->pattern.size());
    return best;
  }

  enum class Read { kData, kNothing, kClosed };

  // Waits up to `timeout_ms` for output and appends what came to pending_,
  // copying it to standard output.
  Read read_some(int timeout_ms) {
    if (master_ < 0) return Read::kClosed;
    pollfd watch[2] = {{master_, POLLIN, 0}, {termination_fd(), POLLIN, 0}};
    int ready = poll(watch, watch[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (auto sig = take_termination()) {
      // Passed on to the client; the destructor then waits for it to go.
      if (pid_ > 0) kill(-pid_, *sig);
      throw Terminated{*sig};
    }
    if (ready < 0) return errno == EINTR ? Read::kNothing : Read::kClosed;
    if (!(watch[0].revents & (POLLIN | POLLHUP | POLLERR))) return Read::kNothing;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0) {
      // EIO is how a terminal says that its other side is gone.
      return errno == EINTR || errno == EAGAIN ? Read::kNothing : Read::kClosed;
    }
    if (n == 0) return Read::kClosed;
    write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
    pending_.append(buffer, static_cast<std::size_t>(n));
    return Read::kData;
  }

  bool reaped_within(milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    for (;;) {
      int raw = 0;
      pid_t r = waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
        return true;
      }
      if (r < 0 && errno == ECHILD) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int master_ = -1;
  std::string pending_;
};

// The domain the client is told at its domain prompt: the last "/d:" of the
// command line, as the client reads it, or none.
std::string login_domain(const std::vector<std::string>& argv) {
  std::string domain;
  for (const auto& element : argv) {
    std::string argument = unescape_backslashes(element);
    if (argument.rfind("/d:", 0) == 0) domain = argument.substr(3);
  }
  return domain;
}

int communication_error(const PtyClient& client) {
  if constexpr (kDebugBuild) debug_line("expected Password last response: " + client.pending());
  return kDialogueCommunicationError;
}

}  // namespace

std::string unescape_backslashes(const std::string& element) {
  std::string out;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out.push_back(element[i]);
  }
  return out;
}

int communicate_password(const std::vector<std::string>& argv, const std::string& password,
                         Dialogs& dialogs, const DialogueTimeouts& timeouts) {
  if constexpr (kDebugBuild) {
    debug_line(command_line(argv));
    debug_pause("ENTER to continue");
  }
  // A closing terminal must not end the launcher mid-session: it still has
  // to report and finish once the client is gone.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, nullptr);

  PtyClient client(argv);
  using Event = PtyClient::Event;

  // The domain prompt may come at any point before the password. It is
  // answered once, and the wait it interrupted starts over, since the client
  // has only now been told what it needed to go on.
  const std::string domain = login_domain(argv);
  bool domain_answered = false;
  auto wait_answering_domain = [&](std::vector<std::string_view> patterns, milliseconds timeout) {
    for (;;) {
      std::vector<std::string_view> watched = patterns;
      if (!domain_answered) watched.push_back(kDomainPrompt);
      auto result = client.wait_for(watched, timeout);
      if (result.event != Event::kMatched || result.pattern != kDomainPrompt) return result;
      client.send(domain + "\n");
      domain_answered = true;
    }
  };

  auto first = wait_answering_domain({kPasswordPrompt, kCertificateQuestion}, timeouts.first);
  if (first.event != Event::kMatched) return communication_error(client);

  if (first.pattern == kCertificateQuestion) {
    // The client sits at its question while the window is up: no output is
    // read and no time-out runs until the user has answered.
    std::string answer = dialogs.ask_certificate();
    client.send(answer + "\n");
    if (answer == "N") {
      client.wait_for({}, kRefusalGrace);
      return 0;
    }
    auto second = wait_answering_domain({kPasswordPrompt}, timeouts.second);
    if (second.event != Event::kMatched) return communication_error(client);
  }

  // Two writes rather than one joined copy: no extra buffer holds the
  // password, and the terminal hands the client the line only at "\n".
  client.send(password);
  client.send("\n");

  auto after = client.wait_for({kAuthFailure, kAuthFailedError}, timeouts.after_password);
  if (after.event == Event::kMatched) return kDialogueAuthFailure;
  if (after.event == Event::kEnd) {
    // The client gave up soon after the password: its own status tells a
    // refused password from a connection that failed.
    auto status = client.exit_status_within(kExitGrace);
    return status == kClientAuthFailedStatus ? kDialogueAuthFailure : kDialogueCommunicationError;
  }
  client.wait_for_exit();
  return 0;
}

}  // namespace gatehop
