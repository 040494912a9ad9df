// The LinuxCommand steps of an RDP login: the configuration's command line,
// the client's version for a gateway, the checkout and the client command.
#include "rdp/client_version.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"

namespace gatehop {

std::vector<std::string> LinuxCommand::_get_rdp_command_base() const {
  auto installed = [this](const std::string& path) { return _processes.can_run(path); };
  return rdp_command_base(_configuration(), _target_name, home_directory(),
                          default_rdp_client(installed));
}

std::optional<int> LinuxCommand::_rdp_client_major_version(const std::string& client) const {
  std::string output = _processes.run_for_output(
      {client, "--version"},
      with_library_path(current_environment(), rdp_library_path(_configuration())));
  return freerdp_major_version(output);
}

void LinuxCommand::_build_rdp() {
  RdpLogin login;
  login.domain = rdp_domain(_target_name);
  login.command_base = _get_rdp_command_base();
  login.user_name = _user_name;
  if (json_truthy(_through_gateway)) {
    // Each FreeRDP version rejects the other's gateway option: only a
    // gateway login asks the client which it is.
    login.gateway = id_text(_through_gateway);
    login.client_major_version = _rdp_client_major_version(login.command_base.front());
  }
  if (!json_truthy(_gateway_auth_enabled) && _transparent_credential) {
    CheckedOutCredentials creds = _check_out();
    login.password = std::move(creds.password);
  }
  _take_client_command(build_rdp_command(std::move(login)));
}

}  // namespace gatehop
