#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/private_files.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "base/text.h"
#include "gui/dialogs.h"
#include "rdp/password_dialogue.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"
#include "session/handover_file.h"
#include "ssh/known_hosts.h"

namespace gatehop {

namespace {

constexpr const char* kDefaultConfigName = "gatehop_default.conf";

}  // namespace

std::string vexo_config_dir() { return home_directory() + "/.config/vexo"; }

bool is_run_file(const std::string& dir, const std::string& path) {
  if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0) return false;
  std::string_view name = std::string_view(path).substr(dir.size());
  if (name.front() != '/' || name.find('/', 1) != std::string_view::npos) return false;
  for (std::string_view prefix : {"/known_hosts.", "/ssh_config.", "/identity.", "/login."}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::optional<std::string> target_config_path(const std::string& dir,
                                              const std::string& target_name) {
  // The target name comes from the vault. It may name a sub-folder ("//"),
  // and the file it names may be a symlink the user made, but the name
  // itself must not climb out of the folder.
  if (target_name.find('\0') != std::string::npos) return std::nullopt;
  std::string relative = "gatehop_" + target_name + ".conf";
  for (std::size_t start = 0;;) {
    auto end = relative.find('/', start);
    if (relative.compare(start, end == std::string::npos ? end : end - start, "..") == 0) {
      return std::nullopt;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dir + "/" + relative;
}

LinuxCommand::LinuxCommand(HttpClient& http, ProcessRunner& processes, Dialogs& dialogs)
    : Command(http), processes_(processes), dialogs_(dialogs) {}

LinuxCommand::~LinuxCommand() = default;

void LinuxCommand::refuse_unsafe_local_files() const {
  // The configuration names the programs that run, and the pinned file
  // vouches for a host: the folder that holds them, and the folders above it
  // up to the home, must be the user's alone. Checked before the first
  // request on the nearest of them that exists (the pinned file's folder is
  // made, private, when missing); the file for the target is known only
  // after the vault's answers and is checked as it is read, the default file
  // already here.
  const std::string home = home_directory();
  const std::string dir = vexo_config_dir();
  const struct {
    std::string path;
    const char* kind;
  } folders[] = {
      {dir, "configuration folder"}, {home + "/.config", "folder"}, {home, "home folder"}};
  for (const auto& folder : folders) {
    struct stat info;
    if (lstat(folder.path.c_str(), &info) != 0) continue;
    if (auto distrust = private_path_distrust(folder.path, home, geteuid(), true)) {
      throw FatalError{private_path_refusal(*distrust, folder.path, folder.kind, true)};
    }
    break;
  }
  const std::string default_file = dir + "/" + kDefaultConfigName;
  std::error_code ec;
  if (std::filesystem::exists(default_file, ec)) {
    // Read as it will be read (its size counts too); what it says is
    // parsed later, when it is known to be the file that applies.
    auto read = read_private_file(default_file, home, geteuid(), kMaxSmallFileSize);
    auto* distrust = std::get_if<PathDistrust>(&read);
    if (distrust && distrust->why != PathDistrust::Why::unreadable) {
      throw FatalError{private_path_refusal(*distrust, default_file, "configuration file", false)};
    }
  }
}

void LinuxCommand::read_config() {
  // The target name goes in character for character: a "//" in it names a
  // sub-folder, as users who keep per-domain files rely on.
  std::string dir = vexo_config_dir();
  std::string path = target_config_path(dir, target_name_).value_or("");
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    path = dir + "/" + kDefaultConfigName;
    if (!std::filesystem::exists(path, ec)) {
      config_.reset();
      return;
    }
  }
  auto text = read_private_file(path, home_directory(), geteuid(), kMaxSmallFileSize);
  if (auto* distrust = std::get_if<PathDistrust>(&text)) {
    // A file the user cannot read names nothing: a configuration without
    // sections, as for a file with none.
    if (distrust->why != PathDistrust::Why::unreadable) {
      throw FatalError{private_path_refusal(*distrust, path, "configuration file", false)};
    }
    config_ = IniConfig();
    return;
  }
  config_ = parse_ini(std::get<std::string>(text));
}

void LinuxCommand::refuse_before_checkout() {
  if (protocol == Protocol::ssh) {
    refuse_unsafe_ssh_login();
  } else if (protocol == Protocol::rdp) {
    refuse_nul(target_name_, "the target name");
    refuse_nul(user_name_, "the login name");
    rdp_domain(target_name_);
    get_rdp_command_base();
  } else if (protocol == Protocol::ahk) {
    throw NotImplemented();
  } else {
    throw Failure("nothing to run: the target type \"" + target_type_ + "\" has no client");
  }
}

int LinuxCommand::exec() {
  if (client_.command.empty() && client_.params.empty()) {
    throw Failure("nothing to run: the target type \"" + target_type_ + "\" has no client");
  }
  throw_if_terminated();
  if (protocol == Protocol::rdp) {
    // The launcher's own environment follows the client's, for every later child.
    set_own_variable("LD_LIBRARY_PATH", rdp_library_path(configuration()));
  }
  std::vector<std::string> argv = client_.command;
  argv.insert(argv.end(), client_.params.begin(), client_.params.end());
  if (client_.typed_password && !client_.typed_password->empty()) {
    return communicate_password(processes_, argv,
                                client_environment(client_.env, client_.unset_env),
                                client_.typed_password->text(), client_.typed_domain, dialogs_);
  }
  return processes_.run(argv, client_environment(client_.env, client_.unset_env));
}

void LinuxCommand::finish() {
  Command::finish();
  release();
}

void LinuxCommand::release() noexcept {
  Command::release();
  if (!pin_path_.empty()) remove_known_hosts_file(pin_path_);
  pin_path_.clear();
  if (!connection_file_.empty()) unlink(connection_file_.c_str());
  connection_file_.clear();
  if (!handover_file_.empty()) remove_left_handover_file(handover_file_);
  handover_file_.clear();
  for (std::string* path : {&login_config_path_, &identity_path_}) {
    if (!path->empty()) remove_private_file(*path);
    path->clear();
  }
  if (run_record_) {
    run_record_->files.clear();
    // Nothing may escape a clean-up (noexcept): a journal entry that cannot
    // be written leaves only files that are gone already.
    try {
      journal_.save(*run_record_);
    } catch (...) {
    }
  }
}

}  // namespace gatehop
