#include "ssh/ssh_builder.h"

#include <algorithm>
#include <filesystem>

#include "launch/debug.h"
#include "launch/errors.h"
#include "launch/failure.h"
#include "session/command.h"

namespace gatehop {

std::pair<std::string, std::optional<std::string>> get_port_and_target(
    const std::string& target_name) {
  if (std::count(target_name.begin(), target_name.end(), ':') != 1) return {target_name, {}};
  auto colon = target_name.find(':');
  std::string port = target_name.substr(colon + 1);
  if (port.empty()) return {target_name.substr(0, colon), {}};
  return {target_name.substr(0, colon), port};
}

std::string known_hosts_host(const std::string& destination,
                             const std::optional<std::string>& port) {
  // ssh looks a host on another port up as "[host]:port", and orders the key
  // types it asks for by what it finds under that name only.
  if (port && *port != "22") return "[" + destination + "]:" + *port;
  return destination;
}

void refuse_option_like(const std::string& text, const char* what) {
  if (!text.empty() && text.front() == '-') {
    throw Failure(std::string("refusing ") + what + " \"" + text + "\": it begins with \"-\"");
  }
}

void refuse_unsafe_field(const std::string& text, const char* what) {
  bool unsafe = text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
                  return c <= 0x20 || c == 0x7f;
                });
  if (unsafe) {
    throw Failure(std::string("refusing to pin the host key: the ") + what +
                  " is empty or holds whitespace or control characters");
  }
}

void refuse_host_pattern(const std::string& destination, const std::optional<std::string>& port) {
  // ssh reads these as patterns, negation, lists or a hashed name in a host
  // field: a pin for "*" would vouch for the vault's key on every host. The
  // one bracket form is the "[host]:port" that known_hosts_host writes.
  constexpr std::string_view kPatternCharacters = "*?!,|[]";
  for (const std::string* part : {&destination, port ? &*port : nullptr}) {
    if (part && part->find_first_of(kPatternCharacters) != std::string::npos) {
      throw Failure("refusing to pin the host key: the destination \"" + destination +
                    "\" holds a host-pattern character");
    }
  }
}

std::string user_known_hosts_option(const std::string& path) {
  // ssh expands "%" tokens in this option and splits it at whitespace.
  bool unusable = std::any_of(path.begin(), path.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\\';
  });
  if (path.empty() || path.front() != '/' || unusable) {
    throw Failure("refusing to pin the host key: the path of the pinned file is unusable for ssh");
  }
  std::string value;
  for (char c : path) {
    if (c == '%') value.push_back('%');
    value.push_back(c);
  }
  return "UserKnownHostsFile=" + value;
}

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
      exit_with_error("account has no credentials!");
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

}  // namespace gatehop
