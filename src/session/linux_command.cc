#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "base/termination.h"
#include "base/text.h"
#include "gui/dialogs.h"
#include "rdp/password_dialogue.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"
#include "ssh/known_hosts.h"

namespace gatehop {

std::string vexo_config_dir() { return home_directory() + "/.config/vexo"; }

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

LinuxCommand::~LinuxCommand() {
  wipe_secret(communicate_password_);
  for (auto& [name, value] : shell_command_env_) wipe_secret(value);
}

void LinuxCommand::read_config() {
  // The target name goes in character for character: a "//" in it names a
  // sub-folder, as users who keep per-domain files rely on.
  std::string dir = vexo_config_dir();
  std::string path = target_config_path(dir, target_name_).value_or("");
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    path = dir + "/gatehop_default.conf";
    if (!std::filesystem::exists(path, ec)) {
      config_.reset();
      return;
    }
  }
  auto text = read_whole_file(path);
  config_ = text ? parse_ini(*text) : IniConfig();
}

void LinuxCommand::refuse_before_checkout() {
  if (protocol == Protocol::ssh) {
    refuse_unsafe_ssh();
  } else if (protocol == Protocol::rdp) {
    rdp_domain(target_name_);
    get_rdp_command_base();
  } else if (protocol == Protocol::ahk) {
    throw NotImplemented();
  } else {
    throw Failure("nothing to run: the target type \"" + target_type_ + "\" has no client");
  }
}

int LinuxCommand::exec() {
  if (shell_command_.empty() && shell_params_.empty()) {
    throw Failure("nothing to run: the target type \"" + target_type_ + "\" has no client");
  }
  throw_if_terminated();
  if (protocol == Protocol::rdp) {
    // The launcher's own environment follows the client's, for every later child.
    set_own_variable("LD_LIBRARY_PATH", rdp_library_path(configuration()));
  }
  std::vector<std::string> argv = shell_command_;
  argv.insert(argv.end(), shell_params_.begin(), shell_params_.end());
  if (communicate_password_ && !communicate_password_->empty()) {
    return communicate_password(argv, *communicate_password_, dialogs_, {}, shell_command_env_);
  }
  Environment env = current_environment();
  for (const auto& [name, value] : shell_command_env_) env[name] = value;
  int status = processes_.run(argv, env);
  for (auto& [name, value] : env) wipe_secret(value);
  return status;
}

void LinuxCommand::take_client_command(ClientCommand client) {
  shell_command_ = std::move(client.command);
  shell_params_ = std::move(client.params);
  for (auto& [name, value] : client.env) shell_command_env_[name] = std::move(value);
  wipe_secret(communicate_password_);
  communicate_password_ = std::move(client.typed_password);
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
}

}  // namespace gatehop
