#include "app/terminal_handover.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/protocol.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

constexpr std::string_view kFolderPrefix = "gatehop-link.";
constexpr std::string_view kFileName = "link";

std::string variable(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

bool owned_private(const struct stat& info, mode_t mode) {
  return info.st_uid == geteuid() && (info.st_mode & 07777) == mode;
}

// The user's runtime folder (a tmpfs of the login session, gone at logout)
// when it is the private folder it should be; /tmp otherwise, where mkdtemp
// makes a private folder all the same.
std::string private_base(const Environment& env) {
  std::string runtime = variable(env, "XDG_RUNTIME_DIR");
  struct stat info;
  if (!runtime.empty() && runtime.front() == '/' && lstat(runtime.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
    return runtime;
  }
  return "/tmp";
}

// The link in its own private folder until the run in the terminal takes it;
// removed here unless it was handed on.
class LinkFile {
 public:
  LinkFile(const std::string& link, const Environment& env) {
    std::string pattern = private_base(env) + "/" + std::string(kFolderPrefix) + "XXXXXX";
    if (!mkdtemp(pattern.data())) {
      throw Failure("no private folder for the terminal's link: " + std::string(std::strerror(errno)));
    }
    dir_ = pattern;
    path_ = dir_ + "/" + std::string(kFileName);
    UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Exactly 0600 whatever the umask: the run in the terminal insists on it.
    if (!fd || fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), link) || !fd.close()) {
      int error = errno;
      remove();
      throw Failure("the link for the terminal could not be written: " +
                    std::string(std::strerror(error)));
    }
  }
  ~LinkFile() {
    if (!left_) remove();
  }
  LinkFile(const LinkFile&) = delete;
  LinkFile& operator=(const LinkFile&) = delete;

  const std::string& path() const { return path_; }
  bool taken() const {
    struct stat info;
    return lstat(path_.c_str(), &info) != 0 && errno == ENOENT;
  }
  // Left for a run in a terminal that has not taken it yet: an emulator that
  // hands its command to a server of its own ends before the command starts.
  void leave() { left_ = true; }

 private:
  void remove() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
  bool left_ = false;
};

}  // namespace

LaunchSituation LaunchSituation::current(bool handed_over) {
  LaunchSituation situation;
  situation.has_terminal = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  situation.handed_over = handed_over;
  situation.env = current_environment();
  std::error_code ec;
  situation.launcher = std::filesystem::read_symlink("/proc/self/exe", ec).string();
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

TerminalHandover::TerminalHandover(ProcessRunner& processes, LaunchSituation situation)
    : processes_(processes), situation_(std::move(situation)) {}

bool TerminalHandover::wanted() const {
  const Environment& env = situation_.env;
  bool graphical = !variable(env, "DISPLAY").empty() || !variable(env, "WAYLAND_DISPLAY").empty();
  return !situation_.has_terminal && !situation_.handed_over && graphical &&
         !situation_.launcher.empty() && variable(env, "GATEHOP_TERMINAL") != "none";
}

bool TerminalHandover::hand_over(const std::string& link) {
  if (!wanted()) return false;
  std::string search_path = variable(situation_.env, "PATH");
  std::optional<LinkFile> file;
  for (const TerminalEmulator& emulator : terminal_emulators()) {
    std::string program = find_program(emulator.program, search_path);
    if (program.empty()) continue;
    if (!file) file.emplace(link, situation_.env);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), emulator.before_command.begin(), emulator.before_command.end());
    argv.insert(argv.end(), {situation_.launcher, std::string(kLinkFileOption), file->path()});
    int status;
    try {
      status = processes_.run(argv, situation_.env);
    } catch (const Failure&) {
      continue;
    }
    if (status == 0 || file->taken()) {
      file->leave();
      return true;
    }
  }
  return false;
}

std::string take_handed_over_link(const std::string& path) {
  const FatalError refused{"the link handed over to the terminal is gone or not private"};
  std::filesystem::path file(path);
  std::filesystem::path dir = file.parent_path();
  if (!file.is_absolute() || file.filename() != kFileName ||
      !dir.filename().string().starts_with(kFolderPrefix)) {
    throw refused;
  }
  struct stat dir_info, link_info;
  if (lstat(dir.c_str(), &dir_info) != 0 || !S_ISDIR(dir_info.st_mode) ||
      !owned_private(dir_info, 0700) || lstat(file.c_str(), &link_info) != 0 ||
      !S_ISREG(link_info.st_mode) || !owned_private(link_info, 0600) || link_info.st_nlink != 1) {
    throw refused;
  }
  // Not following a link, and checked on the descriptor read: the file
  // checked above is the one read.
  auto read = read_small_file(path, kMaxSmallFileSize, /*follow_link=*/false);
  unlink(file.c_str());
  rmdir(dir.c_str());
  auto* content = std::get_if<FileContent>(&read);
  if (!content || content->info.st_ino != link_info.st_ino ||
      content->info.st_dev != link_info.st_dev || content->text.empty()) {
    if (content) wipe_secret(content->text);
    throw refused;
  }
  std::string link = std::move(content->text);
  wipe_secret(content->text);
  return link;
}

void DesktopLinuxCommand::refuse_before_checkout() {
  LinuxCommand::refuse_before_checkout();
  if (protocol == Protocol::ssh && handover_.hand_over(link_)) throw HandedOver{};
}

}  // namespace gatehop
