// The LinuxCommand steps of an SSH login: the refusals before the checkout,
// the pinned host key and the client command line.
#include <filesystem>

#include "base/debug.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "session/command.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_builder.h"

namespace gatehop {

namespace {

struct SshDestination {
  std::string destination;
  std::optional<std::string> port;
};

SshDestination ssh_destination(const std::string& target_name, const Json& gateway) {
  auto [host, port] = get_port_and_target(target_name);
  std::string destination = host;
  if (json_truthy(gateway)) destination.append("@").append(id_text(gateway));
  return {destination, port};
}

}  // namespace

void LinuxCommand::_refuse_unsafe_ssh() const {
  auto [destination, port] = ssh_destination(_target_name, _through_gateway);
  refuse_option_like(_user_name, "the login name");
  refuse_option_like(destination, "the destination");
  auto [key_type, key] = _get_target_host_key();
  if (key_type && !key_type->empty() && key && !key->empty()) {
    refuse_unsafe_field(known_hosts_host(destination, port), "destination");
    refuse_host_pattern(destination, port);
    refuse_unsafe_field(*key_type, "key type");
    refuse_unsafe_field(*key, "key");
    // The folder the run's pinned file will be made in must suit ssh too.
    std::error_code ec;
    user_known_hosts_option(std::filesystem::absolute(vexo_config_dir(), ec).string() +
                            "/known_hosts.XXXXXX");
  }
}

void LinuxCommand::_build_ssh() {
  // Checked before the checkout already; again here, as every build must
  // hold to them.
  _refuse_unsafe_ssh();
  auto [destination, port] = ssh_destination(_target_name, _through_gateway);
  auto [key_type, key] = _get_target_host_key();
  bool pin = key_type && !key_type->empty() && key && !key->empty();

  // Pinned before any credential leaves the launcher: a pin that cannot be
  // written must not leave a key in the agent.
  if (pin) _add_host_key(known_hosts_host(destination, port), *key_type, *key);

  _shell_command = {"ssh"};
  _shell_params = {_user_name + "@" + destination};

  if (_delivers_credential()) {
    if (_ssh_login_credential == "password") {
      debug_line("login with password");
      _shell_command = {"/usr/bin/sshpass", "-e", "ssh"};
      _shell_command_env["SSHPASS"] = *_password;
    } else if (_ssh_login_credential == "private key") {
      debug_line("login with private key");
      debug_line("add key to agent");
      // ssh-add refuses an OpenSSH-format key without its final line end.
      if (!_priv_key->ends_with('\n')) *_priv_key += '\n';
      _processes.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, *_priv_key);
      _shell_params.insert(_shell_params.end(), {"-o", "PasswordAuthentication=no"});
    } else {
      throw FatalError{"account has no credentials!"};
    }
  } else if (!_auth_token.empty() && json_truthy(_send_gateway_token)) {
    _shell_params[0] = "token=" + _auth_token + "@" + _shell_params[0];
  }

  if (port) _shell_command.insert(_shell_command.end(), {"-p", *port});

  if (pin) {
    _shell_params.insert(_shell_params.end(), {"-o", "StrictHostKeyChecking=yes", "-o",
                                               user_known_hosts_option(_pin_path)});
  }
}


void LinuxCommand::_add_host_key(const std::string& destination, const std::string& key_type,
                                 const std::string& key) {
  // Made on the first pin of the run and reused by a second build.
  if (_pin_path.empty()) _pin_path = create_pin_file(vexo_config_dir());
  add_host_key_to_file(_pin_path, destination, key_type, key);
}

}  // namespace gatehop
