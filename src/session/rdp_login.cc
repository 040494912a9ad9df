// The LinuxCommand steps of an RDP login: the client's command line, the
// gateway option for the client's version, and the checkout.
#include "base/failure.h"
#include "rdp/client_version.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"

namespace gatehop {

std::vector<std::string> LinuxCommand::_get_rdp_command_base() const {
  auto installed = [this](const std::string& path) { return _processes.can_run(path); };
  return rdp_command_base(_configuration(), _target_name, home_directory(),
                          default_rdp_client(installed));
}

std::optional<int> LinuxCommand::_rdp_client_major_version() const {
  std::string output =
      _processes.run_for_output({_shell_command.front(), "--version"}, _rdp_client_environment());
  return freerdp_major_version(output);
}

std::string LinuxCommand::_rdp_domain() const {
  auto sep = _target_name.find("//");
  if (sep == std::string::npos) return "";
  if (_target_name.find("//", sep + 2) != std::string::npos) {
    throw Failure("Invalid target name \"" + _target_name + "\": more than one \"//\"");
  }
  return _target_name.substr(0, sep);
}

void LinuxCommand::_build_rdp() {
  std::string domain = _rdp_domain();
  _shell_command = _get_rdp_command_base();
  _shell_params.clear();
  _shell_command.push_back("/u:" + _user_name);
  if (json_truthy(_through_gateway)) {
    // FreeRDP 3 changed the gateway option's syntax, and each version rejects
    // the other's: only a gateway login asks the client which it is.
    _shell_command.push_back(
        rdp_gateway_argument(_rdp_client_major_version(), id_text(_through_gateway)));
  }
  if (!domain.empty()) _shell_command.push_back("/d:" + domain);

  if (!json_truthy(_gateway_auth_enabled) && _transparent_credential) {
    CheckedOutCredentials creds = _check_out();
    _communicate_password = std::move(creds.password);
  }
}

}  // namespace gatehop
