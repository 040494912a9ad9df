#include "app/terminal_handover.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/environment.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/modules.h"
#include "base/protocol.h"
#include "base/termination.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

// Wakes when something leaves the hand-over's folder: the run in the
// terminal taking the file. -1 when inotify is not to be had; the wait then
// ends with the emulator or the limit only.
UniqueFd watch_folder(const std::string& dir) {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd && inotify_add_watch(fd.get(), dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF) < 0) {
    fd.reset();
  }
  return fd;
}

void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (fd >= 0 && read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Waits until the file is taken, a termination signal (thrown) or the
// deadline.
void wait_for_take(const HandoverFile& file, int watch, std::chrono::steady_clock::time_point deadline) {
  while (!file.taken()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{termination_fd(), POLLIN, 0}, {watch, POLLIN, 0}};
    int n = poll(fds, watch >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    if (auto sig = take_termination()) throw Terminated{*sig};
    drain(watch);
  }
}

}  // namespace

LaunchSituation LaunchSituation::current(bool handed_over) {
  LaunchSituation situation;
  situation.has_terminal = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  situation.handed_over = handed_over;
  situation.env = current_environment();
  situation.launcher = launcher_path();
  return situation;
}

const std::vector<TerminalEmulator>& terminal_emulators() {
  static const std::vector<TerminalEmulator> emulators = {
      {"xdg-terminal-exec", {}},
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"mate-terminal", {"-x"}},
      {"alacritty", {"-e"}},
      {"kitty", {}},
      {"foot", {}},
      {"xterm", {"-e"}},
  };
  return emulators;
}

TerminalHandover::TerminalHandover(ProcessRunner& processes, LaunchSituation situation,
                                   std::chrono::milliseconds take_limit)
    : processes_(processes), situation_(std::move(situation)), take_limit_(take_limit) {}

bool TerminalHandover::wanted() const {
  const Environment& env = situation_.env;
  bool graphical = !env_value(env, "DISPLAY").empty() || !env_value(env, "WAYLAND_DISPLAY").empty();
  return !situation_.has_terminal && !situation_.handed_over && graphical &&
         !situation_.launcher.empty() && env_value(env, "GATEHOP_TERMINAL") != "none";
}

bool TerminalHandover::hand_over(const std::string& link, const std::string& answers,
                                 const std::function<void(const std::string&)>& noted) {
  if (!wanted()) return false;
  std::string search_path = env_value(situation_.env, "PATH");
  std::optional<HandoverFile> file;
  UniqueFd watch;
  const auto deadline = std::chrono::steady_clock::now() + take_limit_;
  for (const TerminalEmulator& emulator : terminal_emulators()) {
    std::string program = find_program(emulator.program, search_path);
    if (program.empty()) continue;
    if (!file) {
      file.emplace(link, answers, situation_.env);
      if (noted) noted(file->path());
      watch = watch_folder(file->dir());
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), emulator.before_command.begin(), emulator.before_command.end());
    argv.insert(argv.end(), {situation_.launcher, std::string(kLinkFileOption), file->path()});
    auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()),
                         std::chrono::milliseconds{0});
    std::optional<int> status;
    try {
      status = processes_.start(argv, situation_.env, watch.get(), [&] {
        drain(watch.get());
        return file->taken();
      }, left);
    } catch (const Failure&) {
      continue;
    }
    // Some emulators end with their command's status: a session that ran and
    // failed is not a reason to open another terminal.
    if (file->taken()) return true;
    if (status && *status != 0) continue;
    // Ended with 0: the emulator may have handed the command to a server of
    // its own, which starts it a moment later.
    if (status) wait_for_take(*file, watch.get(), deadline);
    if (file->taken()) return true;
    // Nothing took the link: it does not stay behind (the file goes with
    // `file`), and the user learns why no session came.
    throw FatalError{"the terminal emulator " + program + " did not start the login within " +
                     std::to_string(take_limit_.count() / 1000) + " s"};
  }
  return false;
}

bool hand_over_login(LinuxCommand& command, TerminalHandover& handover, const std::string& link,
                     const AnswerKeepingHttpClient* answers) {
  if (command.protocol() != Protocol::ssh) return false;
  // The file is in the run's journal while it exists: a run killed now
  // leaves it to the next one to remove.
  bool handed_over = handover.hand_over(
      link, answers ? answers->kept_answers_text() : "",
      [&command](const std::string& path) { command.note_handover_file(path); });
  command.note_handover_file("");
  return handed_over;
}

}  // namespace gatehop
