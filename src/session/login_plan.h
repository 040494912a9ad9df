// What a login is, decided from the link's parameters, the vault's records,
// the gateway settings and the per-user configuration alone: no request, no
// process, no file. The login command makes the plan once its records are
// read, checks out what the plan asks for, writes the files the plan names,
// and runs the client the plan's builders describe.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/protocol.h"
#include "base/secret.h"
#include "config/ini.h"
#include "ssh/ssh_builder.h"
#include "vault/records.h"
#include "vault/vexo_settings.h"

namespace gatehop {

// The gateway settings as the login uses them, read once from the vault's.
struct Gateway {
  bool explicit_localhost = false;
  std::string address;  // host[:port] of the gateway, "" for a direct connection
  bool authenticates = false;  // the gateway logs the user in: nothing is checked out
  bool send_token = false;     // the access token goes in the login name
};

// From the vault's settings, which interpret_vexo_settings has checked (an
// address in use is a host with an optional port).
Gateway gateway_of(const GatewaySettings& settings);

// Everything a plan is made of. The last group is read off the machine by
// the caller (the home folder, the account's ssh configuration, which RDP
// client is installed), so that the plan itself reads nothing.
struct LoginInputs {
  const UserRecord& user;
  const AccountRecord* account = nullptr;  // null for a target-only login
  const TargetRecord& target;
  Gateway gateway{};
  const IniConfig* config = nullptr;  // the configuration that applies, null for none
  const Secret& access_token;         // the link's
  bool transparent_credential = false;

  std::string home{};             // what "home directory mount" shares
  std::string run_files_dir{};    // the absolute folder of the run's files
  std::string user_ssh_config{};  // the ssh configuration ssh reads for the account
  std::string rdp_default_client{};  // the client when the configuration names none
};

struct SshPlan {
  SshDestination destination{};
  // The target's host key, pinned in a file of the run, and its line there;
  // "" when nothing is pinned (ssh then checks the host as the user's own
  // files say).
  std::optional<HostKey> host_key{};
  std::string pin_line{};
  // The gateway token goes in the login name, which the private
  // configuration file (its text here) hands to ssh.
  bool sends_token = false;
  std::optional<Secret> private_config{};
  // The account's own ssh configuration, which that file includes.
  std::string user_ssh_config{};
  // The configuration's "Preferred login credential", when it says one.
  std::optional<SshCredential> preferred_credential{};
};

struct RdpPlan {
  std::vector<std::string> command_base{};  // the client, "/v:", the configuration's options
  std::string domain{};   // "" for none
  std::string gateway{};  // "" for none
  // The login name carries the gateway token.
  bool user_name_holds_token = false;
  // Each FreeRDP version rejects the other's gateway option, and only
  // FreeRDP 3 reads its arguments from elsewhere than its command line: only
  // such a login asks the client which it is.
  bool asks_client_version = false;
  // Checked out again at the build, even when preparation already did:
  // vaults have always seen two checkout requests per RDP launch and their
  // logs are read that way. The one check-in at the end covers both.
  bool checks_out_again = false;
  std::optional<std::string> library_path{};  // the client's, from "OTHER"
};

struct LoginPlan {
  Protocol protocol = Protocol::ssh;
  std::string target_name{};  // the one-click name, else the target's
  Secret user_name{};         // may carry the gateway token
  // The credential is checked out before the build and delivered to the
  // client; otherwise the gateway or the user authenticates.
  bool delivers_credential = false;
  std::variant<SshPlan, RdpPlan> client{};

  const SshPlan& ssh() const { return std::get<SshPlan>(client); }
  const RdpPlan& rdp() const { return std::get<RdpPlan>(client); }
};

// The plan of a login, with every refusal that needs no credential: Failure
// for a record without a field the login needs, an option-like or otherwise
// unsafe login name or destination, a host key that would not make one plain
// known-hosts line, an RDP target name with more than one "//", a bad RDP
// configuration; Failure "nothing to run" for a target type without a
// client; NotImplemented for "software".
LoginPlan plan_login(const LoginInputs& in);

// The configuration's "Preferred login credential" of "SSH CLIENT", nothing
// when it has no such section or names none that is known.
std::optional<SshCredential> preferred_ssh_credential(const IniConfig* config);

// The credential SSH logs in with: the preferred one when it is at hand,
// else the key, else the password; nothing when neither is.
std::optional<SshCredential> choose_ssh_credential(std::optional<SshCredential> preferred,
                                                   const std::optional<Secret>& password,
                                                   const std::optional<Secret>& priv_key);

// What build_ssh_command needs of a planned SSH login, with the credential
// checked out and the paths of the run's files ("" for one not made).
struct SshRunFiles {
  std::string pin{};
  std::string identity{};
  std::string private_config{};
};
SshLogin ssh_login_of(const LoginPlan& plan, const Secret& access_token,
                      std::optional<SshCredential> credential,
                      const std::optional<Secret>& password,
                      const std::optional<Secret>& priv_key, const SshRunFiles& files);

}  // namespace gatehop
