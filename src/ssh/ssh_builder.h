// The ssh command line: typed inputs in, the client command out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/client_command.h"
#include "base/secret.h"

namespace gatehop {

// "host:port" → (host, port); any other number of ":" (none, or two and
// more as in an IPv6 address) leaves the whole name as the host. An empty
// port counts as none.
std::pair<std::string, std::optional<std::string>> split_host_and_port(const std::string& target_name);

// The host field under which ssh looks a destination up: "[host]:port" for a
// port other than 22, the bare destination otherwise.
std::string known_hosts_host(const std::string& destination, const std::optional<std::string>& port);

// Throws Failure when `text` would be read by ssh as an option.
void refuse_option_like(const std::string& text, const char* what);

// Whether ssh takes `name` as the remote user named on its command line:
// OpenSSH's valid_ruser() in ssh.c, as Debian 12's ssh (9.2p1 with the fixes
// for CVE-2023-51385 and CVE-2025-61984) applies it. ssh checks a user name
// read from a configuration file only when it holds "%" tokens, and the
// user's own configuration may hand the name to a shell ("%r" in
// ProxyCommand, LocalCommand or Match exec): a name given in a file must
// pass this rule too.
bool ssh_accepts_remote_user(std::string_view name);

// Throws Failure when `text` is empty or holds whitespace or a control
// character (it would break or add known-hosts lines).
void refuse_unsafe_field(const std::string& text, const char* what);

// Throws Failure when the destination or port holds a character that ssh
// reads as a pattern in a known-hosts host field ("* ? ! , |" or brackets).
void refuse_host_pattern(const std::string& destination, const std::optional<std::string>& port);

// "UserKnownHostsFile="{path}"" for an absolute path, quoted the way ssh
// reads a configuration value ("\" and '"' escaped), with "%" doubled (ssh
// expands "%" tokens there); Failure for a path with a control character.
std::string user_known_hosts_option(const std::string& path);

// `value` as one argument of an ssh_config line or "-o" option, as ssh reads
// it back: in double quotes, with "\" and the quote escaped. Throws Failure
// (naming `what`) for a control character: a line end would start a line.
std::string ssh_config_quoted(std::string_view value, const char* what);

// "IdentityFile=..." for an absolute path, quoted, with "%" doubled (ssh
// expands "%" tokens there).
std::string identity_file_option(const std::string& path);

// The private configuration file of a gateway token login: `user` first, so
// that it wins over the user's own configuration, then the user's
// configuration `user_config` and the system's, which `-F` would otherwise
// leave unread. Throws Failure when `user` holds what a newer ssh expands
// there ("%" or "${") or a control character.
Secret token_login_config(const Secret& user, const std::string& user_config);

inline constexpr const char* kSystemSshConfig = "/etc/ssh/ssh_config";

struct SshDestination {
  std::string host_and_gateway;  // the host, with "@{gateway}" when through one
  std::optional<std::string> port;
};

// The destination of `target_name` ("host[:port]"); `gateway` is "" for none.
SshDestination ssh_destination(const std::string& target_name, const std::string& gateway);

struct HostKey {
  std::string type;
  std::string key;
};

// The target's host key when both of its halves are there and non-empty:
// only then is it pinned.
std::optional<HostKey> pinnable_host_key(const std::optional<std::string>& type,
                                         const std::optional<std::string>& key);

// The refusals that need no credential, made before the checkout and again
// by every build: an option-like login name or destination; a user part that
// ssh would refuse on its command line (the login name, with the target's
// host when through a gateway, and the token login of `gateway_token`
// when it is sent); with a key to
// pin, a destination or key that would not make one plain known-hosts line,
// and a pinned-file folder (`pin_dir`, absolute) that ssh would misread.
// Throws Failure.
void refuse_unsafe_ssh(const std::string& user_name, const SshDestination& destination,
                       const std::optional<HostKey>& host_key, const std::string& pin_dir,
                       const Secret* gateway_token = nullptr);

// The credential an SSH login uses.
enum class SshCredential { password, private_key };

struct SshLogin {
  std::string user_name{};
  SshDestination destination{};
  // Whether the launcher delivers the credential (else the gateway or the
  // user authenticates).
  bool delivers_credential = false;
  std::optional<SshCredential> credential{};
  const std::optional<Secret>& password;
  const std::optional<Secret>& priv_key;
  // The access token for a gateway that takes it in the login name; null
  // when it is not sent.
  const Secret* gateway_token = nullptr;
  std::string pin_path{};  // this run's pinned file, "" when no key is pinned
  // The public half of the private key in a file of this run, "" when it
  // could not be had: ssh then offers that key only, before the agent's others.
  std::string identity_path{};
  // The user's own ssh configuration, which the private configuration
  // file of a token login includes.
  std::string user_ssh_config{};
  // The absolute path of the file of this run that holds
  // ssh_private_config's text; "" when that is nullopt.
  std::string private_config_path{};
};

struct SshCommand {
  ClientCommand client;
  // The private key for ssh-add, with the final line end it requires.
  std::optional<Secret> agent_key;
};

// The text of the private ssh configuration file that `login` needs, or
// nullopt: a gateway token login goes there, not into argv, where every
// local user could read the token for as long as the session runs. Throws
// Failure as token_login_config does.
std::optional<Secret> ssh_private_config(const SshLogin& login);

// The ssh command line of `login`, with "-F {private_config_path}" when
// ssh_private_config has a text for it. A login that should deliver a credential
// and has none is the fatal error "account has no credentials!".
SshCommand build_ssh_command(const SshLogin& login);

}  // namespace gatehop
