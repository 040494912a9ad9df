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
#include "base/protocol.h"
#include "base/secret.h"
#include "config/ini.h"
#include "session/run_journal.h"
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

  std::optional<Protocol> protocol;

  // What the support log names the run by: the link's vault URL, the account
  // id, and the target id (the link's, or the account record's).
  const std::string& vault_url() const { return keystow_url_; }
  const std::optional<std::string>& account_id() const { return account_id_; }
  const Json& target_id() const { return target_id_; }

 protected:
  virtual void prepare();
  // The platform's refusals of local files that it would trust, made before
  // the first vault request.
  virtual void refuse_unsafe_local_files() const {}
  // Loads what a platform keeps per user; runs after the gateway settings and
  // before the login name and the credentials.
  virtual void load_configuration() {}
  virtual const IniConfig* configuration() const { return nullptr; }
  // The platform's refusals that need no credential, run before the checkout
  // so that a refused login never holds the account.
  virtual void refuse_before_checkout() {}

  virtual void set_user_name();
  virtual void build_ssh();
  virtual void build_rdp();
  virtual void build_ahk();

  void set_account_and_target();
  void set_vexo_settings();
  void get_credentials();
  std::optional<SshCredential> get_preferred_ssh_credential() const;
  std::pair<std::optional<std::string>, std::optional<std::string>> get_target_host_key() const;

  VaultEndpoint vault() const;
  // The target's "use_brelt", "default" when it has none.
  Json target_use_brelt() const;
  // Whether preparation checks the credential out (and SSH delivers it).
  bool delivers_credential() const;
  // Checks the credentials out. An exclusive checkout counts as held from
  // the moment its request goes out (in the run's journal entry too, for a
  // run that is killed), unless the vault clearly refuses it (4xx).
  CheckedOutCredentials check_out();
  // Checks the account in, trying again after a failure that another try
  // may mend; leaves it to the last of this user's live runs that hold it.
  // A failure is shown; one the vault did not answer leaves the hold in the
  // journal for the next run.
  void check_in_account();
  // Removes what runs of this user that are gone left behind: their files,
  // and their exclusive checkouts at this vault, checked in with this run's
  // token (unless a live run holds the same account).
  void clean_up_gone_runs();
  // This run's journal entry, made on first use.
  JournalEntry& run_record();
  // Whether another live run of this user holds the account at this vault.
  bool account_held_by_another_run(const std::string& account_id) const;
  std::string vault_origin() const;
  static bool exists(const std::optional<Secret>& credential);

  HttpClient& http_;

  SecretEnvironment shell_command_env_;
  std::optional<SshCredential> ssh_login_credential_;
  std::string keystow_url_;
  Secret auth_token_;
  std::optional<std::string> account_id_;
  Json target_id_;  // a text from the link, or the account's "target" as sent
  bool transparent_credential_ = false;
  bool need_cert_verification_ = true;
  Json user_data_;
  Secret agent_token_;
  std::optional<Json> account_;
  Json target_;

  Json one_click_name_;
  std::string target_name_;
  std::string target_type_;
  Json explicit_localhost_ = false;
  Json through_gateway_;
  Json gateway_auth_enabled_ = false;
  Json send_gateway_token_ = false;
  std::string user_name_;
  std::optional<Secret> password_;
  std::optional<Secret> priv_key_;
  // An exclusive checkout made by this run and not yet checked back in.
  bool holds_exclusive_checkout_ = false;
  RunJournal journal_{RunJournal::default_dir()};
  std::optional<JournalEntry> run_record_;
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
  const std::string& pin_path() const { return pin_path_; }

  // Read by tests and by the entry point's trace.
  const std::vector<std::string>& shell_command() const { return shell_command_; }
  const std::vector<std::string>& shell_params() const { return shell_params_; }
  const SecretEnvironment& shell_command_env() const { return shell_command_env_; }

 protected:
  void load_configuration() override { read_config(); }
  const IniConfig* configuration() const override { return config_ ? &*config_ : nullptr; }

  void refuse_before_checkout() override;
  void set_user_name() override;
  void build_ssh() override;
  void build_rdp() override;

  void refuse_unsafe_local_files() const override;
  void read_config();
  // Lists this run's private files in its journal entry.
  void note_run_files();
  void add_host_key(const std::string& destination, const std::string& key_type,
                     const std::string& key);
  SshDestination ssh_destination() const;
  // The target's host key when it is to be pinned.
  std::optional<HostKey> ssh_host_key() const;
  // The ssh refusals that need no credential: an option-like login name or
  // destination, a host key that would not make one plain known-hosts line.
  void refuse_unsafe_ssh() const;
  std::vector<std::string> get_rdp_command_base() const;
  // The client's major version as its "--version" tells, run the way the
  // session will run it; nothing when unreadable.
  std::optional<int> rdp_client_major_version(const std::string& client) const;
  // Takes over a builder's command line (and the password to type).
  void take_client_command(ClientCommand client);
  // The public half of the private key in a file of this run ("" when
  // ssh-keygen cannot tell it), for ssh to offer that key first.
  std::string public_half_file();
  // The user's own ssh configuration, as ssh finds it.
  static std::string user_ssh_config();

  ProcessRunner& processes_;
  Dialogs& dialogs_;
  std::optional<Secret> communicate_password_;
  std::optional<IniConfig> config_;
  std::vector<std::string> shell_command_;
  std::vector<std::string> shell_params_;
  std::string pin_path_;
  // This run's private ssh configuration (a token login) and public key file.
  std::string login_config_path_;
  std::string identity_path_;
  // This run's RDP connection file (the login name, for FreeRDP 2), "" for none.
  std::string connection_file_;
};

// The folder of the launcher's per-user files: ~/.config/vexo.
std::string vexo_config_dir();

// Whether `path` names one of the private files a run makes in `dir` (a
// pinned host-key file, a login's ssh or RDP connection file, the public
// half of a key): the only files a journal entry may have removed.
bool is_run_file(const std::string& dir, const std::string& path);

// The target-specific configuration file for `target_name` under `dir`, or
// nullopt when the name would lead out of that folder (a ".." component or
// a NUL): such a name has no file of its own, and the default file applies.
std::optional<std::string> target_config_path(const std::string& dir,
                                              const std::string& target_name);

}  // namespace gatehop
