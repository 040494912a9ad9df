// The login command: everything one run gathers to open a session, and the
// steps that build and run its client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/client_command.h"
#include "config/ini.h"
#include "vault/api.h"
#include "ssh/ssh_builder.h"
#include "vault/vexo_settings.h"

namespace gatehop {

class Dialogs;

class Command {
 public:
  explicit Command(HttpClient& http);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Decodes the link and prepares the whole login.
  void set_args_encrypted(std::string_view link);
  // Describes the client command line for the protocol.
  void build();
  // Runs the client that the last build described: its exit status.
  virtual int exec();
  // Checks an exclusive checkout back in.
  virtual void finish();
  // The clean-up that every way out of a run passes through, also after
  // finish: checks in an exclusive checkout that this run made and has not
  // checked in yet. Never throws.
  virtual void release() noexcept;
  // For SSH: switches to the other credential when it is at hand.
  bool change_login_credential();

  std::optional<std::string> protocol;

 protected:
  virtual void _prepare();
  // Loads what a platform keeps per user; runs after the gateway settings and
  // before the login name and the credentials.
  virtual void _load_configuration() {}
  virtual const IniConfig* _configuration() const { return nullptr; }
  // The platform's refusals that need no credential, run before the checkout
  // so that a refused login never holds the account.
  virtual void _refuse_before_checkout() {}

  virtual void _set_user_name();
  virtual void _build_ssh();
  virtual void _build_rdp();
  virtual void _build_ahk();

  void _set_account_and_target();
  void _set_vexo_settings();
  void _get_credentials();
  std::optional<std::string> _get_preferred_ssh_credential() const;
  std::pair<std::optional<std::string>, std::optional<std::string>> _get_target_host_key() const;

  VaultEndpoint _vault() const;
  // The target's "use_brelt", "default" when it has none.
  Json _target_use_brelt() const;
  // Whether preparation checks the credential out (and SSH delivers it).
  bool _delivers_credential() const;
  // Checks the credentials out, noting an exclusive checkout for release().
  CheckedOutCredentials _check_out();
  static bool _exists(const std::optional<std::string>& credential);

  HttpClient& _http;

  std::map<std::string, std::string> _shell_command_env;
  std::optional<std::string> _ssh_login_credential;
  std::string _keystow_url;
  std::string _auth_token;
  std::optional<std::string> _account_id;
  Json _target_id;  // a text from the link, or the account's "target" as sent
  bool _transparent_credential = false;
  bool _need_cert_verification = true;
  Json _user_data;
  std::string _agent_token;
  std::optional<Json> _account;
  Json _target;

  Json _one_click_name;
  std::string _target_name;
  std::string _target_type;
  Json _explicit_localhost = false;
  Json _through_gateway;
  Json _gateway_auth_enabled = false;
  Json _send_gateway_token = false;
  std::string _user_name;
  std::optional<std::string> _password;
  std::optional<std::string> _priv_key;
  // An exclusive checkout made by this run and not yet checked back in.
  bool _holds_exclusive_checkout = false;
};

class LinuxCommand : public Command {
 public:
  LinuxCommand(HttpClient& http, ProcessRunner& processes, Dialogs& dialogs);
  ~LinuxCommand() override;

  int exec() override;
  void finish() override;
  // Also deletes this run's pinned host-key file.
  void release() noexcept override;

  // This run's pinned host-key file, "" until a key has been pinned.
  const std::string& pin_path() const { return _pin_path; }

  // Read by tests and by the entry point's trace.
  const std::vector<std::string>& shell_command() const { return _shell_command; }
  const std::vector<std::string>& shell_params() const { return _shell_params; }
  const std::map<std::string, std::string>& shell_command_env() const { return _shell_command_env; }

 protected:
  void _load_configuration() override { _read_config(); }
  const IniConfig* _configuration() const override { return _config ? &*_config : nullptr; }

  void _refuse_before_checkout() override;
  void _set_user_name() override;
  void _build_ssh() override;
  void _build_rdp() override;

  void _read_config();
  void _add_host_key(const std::string& destination, const std::string& key_type,
                     const std::string& key);
  SshDestination _ssh_destination() const;
  // The target's host key when it is to be pinned.
  std::optional<HostKey> _ssh_host_key() const;
  // The ssh refusals that need no credential: an option-like login name or
  // destination, a host key that would not make one plain known-hosts line.
  void _refuse_unsafe_ssh() const;
  std::vector<std::string> _get_rdp_command_base() const;
  // The client's major version as its "--version" tells, run the way the
  // session will run it; nothing when unreadable.
  std::optional<int> _rdp_client_major_version(const std::string& client) const;
  // Takes over a builder's command line (and the password to type).
  void _take_client_command(ClientCommand client);

  ProcessRunner& _processes;
  Dialogs& _dialogs;
  std::optional<std::string> _communicate_password;
  std::optional<IniConfig> _config;
  std::vector<std::string> _shell_command;
  std::vector<std::string> _shell_params;
  std::string _pin_path;
};

// The folder of the launcher's per-user files: ~/.config/vexo.
std::string vexo_config_dir();

// The target-specific configuration file for `target_name` under `dir`, or
// nullopt when the name would lead out of that folder (a ".." component or
// a NUL): such a name has no file of its own, and the default file applies.
std::optional<std::string> target_config_path(const std::string& dir,
                                              const std::string& target_name);

// Text of a required text field, or Failure naming it.
std::string required_text(const Json& record, const char* record_name, const char* field);

}  // namespace gatehop
