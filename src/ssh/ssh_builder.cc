#include "ssh/ssh_builder.h"

#include <algorithm>
#include <stdexcept>

#include "base/debug.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/text.h"

namespace gatehop {
namespace {

// What ssh reads as the user and the host of "{user}@{host}": it splits at
// the last "@".
std::pair<Secret, std::string> split_login(const Secret& login) {
  const std::string& text = login.text();
  std::size_t at = text.rfind('@');
  return {Secret(text.substr(0, at)), text.substr(at + 1)};
}

// "token={token}@{user}@{destination}", split as ssh splits it: the token
// login's user, and the host that the command line names.
std::pair<Secret, std::string> token_login(const Secret& token, const std::string& user_name,
                                           const std::string& host_and_gateway) {
  Secret login(std::string_view("token="));
  login.append(token.text());
  login.append("@");
  login.append(user_name);
  login.append("@");
  login.append(host_and_gateway);
  return split_login(login);
}

[[noreturn]] void refuse_remote_user(const char* what) {
  throw Failure(std::string("refusing ") + what +
                ": ssh refuses it as a user name (a control character, one of ' ` \" ; & < > "
                "| ( ) { }, \"-\" first or after white space, or \"\\\" last)");
}

}  // namespace

bool ssh_accepts_remote_user(std::string_view name) {
  // ssh tests with iscntrl() and isspace() in the user's LC_CTYPE; a byte
  // above 0x7f is neither in the C locale nor, standing alone, in a UTF-8
  // one. ssh reads a C string: a NUL would cut the name, and is refused here
  // as iscntrl() refuses it.
  constexpr std::string_view kShellCharacters = "'`\";&<>|(){}";
  auto is_space = [](char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; };
  if (!name.empty() && name.front() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (kShellCharacters.find(c) != std::string_view::npos) return false;
    if (is_space(c) && next == '-') return false;
    if (c == '\\' && next == '\0') return false;
  }
  return true;
}

std::pair<std::string, std::optional<std::string>> split_host_and_port(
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
  // ssh splits this option's value at whitespace, unquotes it, and expands
  // "%" tokens in each file name: the path goes in double quotes, with "\"
  // and '"' escaped and "%" doubled. No quoting carries a line end or another
  // control character through.
  bool unusable = std::any_of(path.begin(), path.end(), [](unsigned char c) {
    return c < 0x20 || c == 0x7f;
  });
  if (path.empty() || path.front() != '/' || unusable) {
    throw Failure("refusing to pin the host key: the path of the pinned file is unusable for ssh");
  }
  std::string value = "\"";
  for (char c : path) {
    if (c == '%') value.push_back('%');
    if (c == '\\' || c == '"') value.push_back('\\');
    value.push_back(c);
  }
  return "UserKnownHostsFile=" + value + "\"";
}

std::string ssh_config_quoted(std::string_view value, const char* what) {
  // Reserved whole, so that no shorter buffer holding a token is freed
  // unwiped on the way.
  std::string quoted;
  quoted.reserve(2 * value.size() + 2);
  quoted.push_back('"');
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw Failure(std::string("refusing ") + what + ": it holds a control character");
    }
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string identity_file_option(const std::string& path) {
  std::string doubled;
  for (char c : path) {
    if (c == '%') doubled.push_back('%');
    doubled.push_back(c);
  }
  return "IdentityFile=" + ssh_config_quoted(doubled, "the path of the public key file");
}

Secret token_login_config(const Secret& user, const std::string& user_config) {
  // ssh 9.2 takes "%" and "${" in a User line literally, later versions
  // expand them: no one spelling means the same to both.
  if (user.text().find('%') != std::string::npos || user.text().find("${") != std::string::npos) {
    throw Failure("refusing the gateway login: it holds \"%\" or \"${\"");
  }
  // ssh globs an Include path: its pattern characters are escaped for glob,
  // then the whole for the line.
  std::string pattern;
  for (char c : user_config) {
    if (std::string_view("*?[]\\").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  // The first value met wins in ssh's configuration, as the user given in
  // argv did before.
  Secret config(std::string_view("User "));
  config.append(Secret(ssh_config_quoted(user.text(), "the gateway login")).text());
  config.append("\nInclude ");
  config.append(ssh_config_quoted(pattern, "the path of the user's ssh configuration"));
  config.append("\nInclude ");
  config.append(kSystemSshConfig);
  config.append("\n");
  return config;
}

SshDestination ssh_destination(const std::string& target_name, const std::string& gateway) {
  auto [host, port] = split_host_and_port(target_name);
  std::string destination = host;
  if (!gateway.empty()) destination.append("@").append(gateway);
  return {destination, port};
}

std::optional<HostKey> pinnable_host_key(const std::optional<std::string>& type,
                                         const std::optional<std::string>& key) {
  if (!type || type->empty() || !key || key->empty()) return std::nullopt;
  return HostKey{*type, *key};
}

void refuse_unsafe_ssh(const std::string& user_name, const SshDestination& destination,
                       const std::optional<HostKey>& host_key, const std::string& pin_dir,
                       const Secret* gateway_token) {
  const auto& [host, port] = destination;
  refuse_option_like(user_name, "the login name");
  refuse_option_like(host, "the destination");
  refuse_nul(host, "the destination");
  if (port) refuse_nul(*port, "the port");
  // Through a gateway the target's host is part of the user that ssh reads.
  auto [user, ssh_host] = split_login(Secret(user_name + "@" + host));
  if (!ssh_accepts_remote_user(user.text())) {
    refuse_remote_user(ssh_accepts_remote_user(user_name) ? "the target name" : "the login name");
  }
  if (gateway_token && !gateway_token->empty() &&
      !ssh_accepts_remote_user(token_login(*gateway_token, user_name, host).first.text())) {
    refuse_remote_user("the gateway token");
  }
  if (host_key) {
    refuse_unsafe_field(known_hosts_host(host, port), "destination");
    refuse_host_pattern(host, port);
    refuse_unsafe_field(host_key->type, "key type");
    refuse_unsafe_field(host_key->key, "key");
    // The folder the run's pinned file will be made in must suit ssh too.
    user_known_hosts_option(pin_dir + "/known_hosts.XXXXXX");
  }
}

namespace {

bool sends_token_login(const SshLogin& login) {
  return !login.delivers_credential && login.gateway_token && !login.gateway_token->empty();
}

}  // namespace

std::optional<Secret> ssh_private_config(const SshLogin& login) {
  if (!sends_token_login(login)) return std::nullopt;
  auto [user, host] =
      token_login(*login.gateway_token, login.user_name, login.destination.host_and_gateway);
  return token_login_config(user, login.user_ssh_config);
}

SshCommand build_ssh_command(const SshLogin& login) {
  SshCommand ssh;
  auto& [command, params, env, unset_env, typed_password, typed_domain] = ssh.client;
  command = {"ssh"};
  params = {login.user_name + "@" + login.destination.host_and_gateway};

  if (login.delivers_credential) {
    if (login.credential == SshCredential::password) {
      debug_line("login with password");
      command = {"/usr/bin/sshpass", "-e", "ssh"};
      env["SSHPASS"] = Secret(login.password->text());
      // sshpass answers on the terminal it gives ssh; an askpass program that
      // the desktop forces on ssh would be asked for the password instead.
      unset_env = {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"};
      // Before any key of the user's agent: a crowded agent would use up
      // the server's tries (MaxAuthTries) before the password is asked.
      params.insert(params.end(), {"-o", "PreferredAuthentications=password,keyboard-interactive"});
    } else if (login.credential == SshCredential::private_key) {
      debug_line("login with private key");
      debug_line("add key to agent");
      // ssh-add refuses an OpenSSH-format key without its final line end.
      ssh.agent_key = Secret(login.priv_key->text());
      if (!ssh.agent_key->text().ends_with('\n')) ssh.agent_key->append("\n");
      params.insert(params.end(), {"-o", "PasswordAuthentication=no"});
      // The agent offers its keys in its own order, this one last; ssh is
      // told to offer this one alone.
      if (!login.identity_path.empty()) {
        params.insert(params.end(), {"-o", "IdentitiesOnly=yes", "-o",
                                     identity_file_option(login.identity_path)});
      }
    } else {
      throw FatalError{"account has no credentials!"};
    }
  } else if (sends_token_login(login)) {
    // The login is in the private configuration file; ssh splits a
    // destination at its last "@", so user and host stay what they were.
    if (login.private_config_path.empty()) {
      throw std::logic_error("a token login without its configuration file");
    }
    command.insert(command.end(), {"-F", login.private_config_path});
    params[0] =
        token_login(*login.gateway_token, login.user_name, login.destination.host_and_gateway)
            .second;
  }

  if (login.destination.port) command.insert(command.end(), {"-p", *login.destination.port});

  if (!login.pin_path.empty()) {
    // The pinned key alone: a key vouched for by the system's known-hosts
    // file or a KnownHostsCommand would be accepted as well.
    params.insert(params.end(), {"-o", "StrictHostKeyChecking=yes", "-o",
                                 user_known_hosts_option(login.pin_path), "-o",
                                 "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none"});
  }
  return ssh;
}

}  // namespace gatehop
