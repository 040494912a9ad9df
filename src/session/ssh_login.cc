// The LinuxCommand steps of an SSH login: the refusals before the checkout,
// the pinned host key, ssh-add and the client command line.
#include <filesystem>

#include "session/command.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_builder.h"

namespace gatehop {

SshDestination LinuxCommand::_ssh_destination() const {
  return ssh_destination(_target_name,
                         json_truthy(_through_gateway) ? id_text(_through_gateway) : "");
}

std::optional<HostKey> LinuxCommand::_ssh_host_key() const {
  auto [key_type, key] = _get_target_host_key();
  return pinnable_host_key(key_type, key);
}

void LinuxCommand::_refuse_unsafe_ssh() const {
  std::error_code ec;
  refuse_unsafe_ssh(_user_name, _ssh_destination(), _ssh_host_key(),
                    std::filesystem::absolute(vexo_config_dir(), ec).string());
}

void LinuxCommand::_build_ssh() {
  // Checked before the checkout already; again here, as every build must
  // hold to them.
  _refuse_unsafe_ssh();
  SshDestination destination = _ssh_destination();

  // Pinned before any credential leaves the launcher: a pin that cannot be
  // written must not leave a key in the agent.
  auto host_key = _ssh_host_key();
  if (host_key) {
    _add_host_key(known_hosts_host(destination.destination, destination.port), host_key->type,
                  host_key->key);
  }

  bool send_token = !_auth_token.empty() && json_truthy(_send_gateway_token);
  SshCommand ssh = build_ssh_command(SshLogin{
      .user_name = _user_name,
      .destination = destination,
      .delivers_credential = _delivers_credential(),
      .credential = _ssh_login_credential,
      .password = _password,
      .priv_key = _priv_key,
      .gateway_token = send_token ? &_auth_token : nullptr,
      .pin_path = host_key ? _pin_path : "",
  });
  if (ssh.agent_key) _processes.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, *ssh.agent_key);
  _take_client_command(ssh.client);
}

void LinuxCommand::_add_host_key(const std::string& destination, const std::string& key_type,
                                 const std::string& key) {
  // Made on the first pin of the run and reused by a second build.
  if (_pin_path.empty()) _pin_path = create_pin_file(vexo_config_dir());
  add_host_key_to_file(_pin_path, destination, key_type, key);
}

}  // namespace gatehop
