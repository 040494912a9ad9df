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
    : Command(http), _processes(processes), _dialogs(dialogs) {}

LinuxCommand::~LinuxCommand() {
  wipe_secret(_communicate_password);
  for (auto& [name, value] : _shell_command_env) wipe_secret(value);
}

void LinuxCommand::_read_config() {
  // The target name goes in character for character: a "//" in it names a
  // sub-folder, as users who keep per-domain files rely on.
  std::string dir = vexo_config_dir();
  std::string path = target_config_path(dir, _target_name).value_or("");
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    path = dir + "/gatehop_default.conf";
    if (!std::filesystem::exists(path, ec)) {
      _config.reset();
      return;
    }
  }
  auto text = read_whole_file(path);
  _config = text ? parse_ini(*text) : IniConfig();
}

void LinuxCommand::_refuse_before_checkout() {
  if (protocol == "ssh") {
    _refuse_unsafe_ssh();
  } else if (protocol == "rdp") {
    rdp_domain(_target_name);
    _get_rdp_command_base();
  } else if (protocol == "ahk") {
    throw NotImplemented();
  } else {
    throw Failure("nothing to run: the target type \"" + _target_type + "\" has no client");
  }
}

int LinuxCommand::exec() {
  if (_shell_command.empty() && _shell_params.empty()) {
    throw Failure("nothing to run: the target type \"" + _target_type + "\" has no client");
  }
  throw_if_terminated();
  if (protocol == "rdp") {
    // The launcher's own environment follows the client's, for every later child.
    set_own_variable("LD_LIBRARY_PATH", rdp_library_path(_configuration()));
  }
  Environment env = current_environment();
  for (const auto& [name, value] : _shell_command_env) env[name] = value;

  std::vector<std::string> argv = _shell_command;
  argv.insert(argv.end(), _shell_params.begin(), _shell_params.end());
  if (_communicate_password && !_communicate_password->empty()) {
    return communicate_password(argv, *_communicate_password, _dialogs);
  }
  int status = _processes.run(argv, env);
  for (auto& [name, value] : env) wipe_secret(value);
  return status;
}

void LinuxCommand::_take_client_command(ClientCommand client) {
  _shell_command = std::move(client.command);
  _shell_params = std::move(client.params);
  for (auto& [name, value] : client.env) _shell_command_env[name] = std::move(value);
  wipe_secret(_communicate_password);
  _communicate_password = std::move(client.typed_password);
}

void LinuxCommand::finish() {
  Command::finish();
  release();
}

void LinuxCommand::release() noexcept {
  Command::release();
  if (!_pin_path.empty()) remove_known_hosts_file(_pin_path);
  _pin_path.clear();
}

}  // namespace gatehop
