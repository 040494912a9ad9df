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
#include "session/link.h"
#include "session/run_journal.h"
#include "vault/api.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_builder.h"
#include "vault/vexo_settings.h"

namespace gatehop {

class Dialogs;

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

class Command {
 public:
  explicit Command(HttpClient& http);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Decodes the link and prepares the whole login: prepare(parse_args(link)).
  void set_args_encrypted(std::string_view link);
  // Prepares the login of decoded launch parameters: the refusals of unsafe
  // local files, the vault's records, the configuration, the login name and
  // the credentials. Afterwards the command is ready to build.
  void prepare(LaunchParams params);
  // Describes the client command line for the protocol; the "software"
  // target has none (NotImplemented).
  void build();
  // Runs the client that the last build described: its exit status.
  virtual int exec() = 0;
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
  // What the last build described.
  const ClientCommand& client_command() const { return client_; }

 protected:
  // The steps of prepare() after the launch parameters are stored.
  void prepare_run();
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

  virtual void set_user_name() = 0;
  virtual void build_ssh() = 0;
  virtual void build_rdp() = 0;

  void set_account_and_target();
  void set_vexo_settings();
  void take_credentials(CheckedOutCredentials credentials);
  // The credential SSH logs in with: the configuration's preference when
  // it is at hand, else the key, else the password.
  void choose_ssh_credential();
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

  ClientCommand client_;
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
  Gateway gateway_;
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
  const std::vector<std::string>& shell_command() const { return client_.command; }
  const std::vector<std::string>& shell_params() const { return client_.params; }
  const SecretEnvironment& shell_command_env() const { return client_.env; }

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
  // Sets `member` to the path of a file about to be made and lists it.
  FileAnnouncer announce_into(std::string& member);
  // Lists the file that hands this run's link to a terminal ("" once it is
  // gone) with them.
  void note_handover_file(const std::string& path);
  void add_host_key(const std::string& destination, const std::string& key_type,
                     const std::string& key);
  SshDestination target_ssh_destination() const;
  // The target's host key when it is to be pinned.
  std::optional<HostKey> ssh_host_key() const;
  // The ssh refusals that need no credential: an option-like login name or
  // destination, a host key that would not make one plain known-hosts line.
  void refuse_unsafe_ssh_login() const;
  std::vector<std::string> get_rdp_command_base() const;
  // The client's major version as its "--version" tells, run the way the
  // session will run it; nothing when unreadable.
  std::optional<int> rdp_client_major_version(const std::string& client) const;
  // The public half of the private key in a file of this run ("" when
  // ssh-keygen cannot tell it), for ssh to offer that key first.
  std::string public_half_file();
  // The user's own ssh configuration, as ssh finds it.
  static std::string user_ssh_config();

  ProcessRunner& processes_;
  Dialogs& dialogs_;
  std::optional<IniConfig> config_;
  std::string pin_path_;
  // This run's private ssh configuration (a token login) and public key file.
  std::string login_config_path_;
  std::string identity_path_;
  // This run's RDP connection file (the login name, for FreeRDP 2), "" for none.
  std::string connection_file_;
  // The file that hands this run's link to a terminal while it waits to be
  // taken, "" for none.
  std::string handover_file_;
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
