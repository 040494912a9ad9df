#include <cstdlib>
#include <filesystem>

#include "launch/dialogs.h"
#include "launch/failure.h"
#include "launch/files.h"
#include "launch/text.h"
#include "rdp/password_dialogue.h"
#include "session/command.h"
#include "ssh/known_hosts.h"

namespace gatehop {

std::string vexo_config_dir() { return home_directory() + "/.config/vexo"; }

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
  std::string path = dir + "/gatehop_" + _target_name + ".conf";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    path = dir + "/gatehop_default.conf";
    if (!std::filesystem::exists(path, ec)) {
      _config.reset();
      return;
    }
  }
  auto text = read_whole_file(path);
  _config = text ? parse_ini(*text) : IniConfig();
}

int LinuxCommand::exec() {
  if (_shell_command.empty() && _shell_params.empty()) {
    throw Failure("nothing to run: the target type \"" + _target_type + "\" has no client");
  }
  Environment env = current_environment();
  for (const auto& [name, value] : _shell_command_env) env[name] = value;

  if (protocol == "rdp") {
    // The launcher's own environment follows the client's, for every later child.
    Environment client_env = _rdp_client_environment();
    if (auto it = client_env.find("LD_LIBRARY_PATH"); it != client_env.end()) {
      env["LD_LIBRARY_PATH"] = it->second;
      setenv("LD_LIBRARY_PATH", it->second.c_str(), 1);
    } else {
      env.erase("LD_LIBRARY_PATH");
      unsetenv("LD_LIBRARY_PATH");
    }
  }

  std::vector<std::string> argv = _shell_command;
  argv.insert(argv.end(), _shell_params.begin(), _shell_params.end());
  if (_communicate_password && !_communicate_password->empty()) {
    return communicate_password(argv, *_communicate_password, _dialogs);
  }
  int status = _processes.run(argv, env);
  for (auto& [name, value] : env) wipe_secret(value);
  return status;
}

Environment LinuxCommand::_rdp_client_environment() const {
  Environment env = current_environment();
  const IniConfig* config = _configuration();
  auto library_path = config ? config->get("OTHER", "LD_LIBRARY_PATH") : std::nullopt;
  if (library_path) {
    env["LD_LIBRARY_PATH"] = *library_path;
  } else {
    env.erase("LD_LIBRARY_PATH");
  }
  return env;
}

void LinuxCommand::finish() {
  Command::finish();
  remove_known_hosts_file(known_hosts_path());
}

}  // namespace gatehop
