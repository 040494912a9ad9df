// The login command: everything one run gathers to open a session, and the
// steps that build and run its client.
#pragma once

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
#include "session/login_plan.h"
#include "session/run_files.h"
#include "session/run_journal.h"
#include "session/user_configuration.h"
#include "vault/api.h"
#include "vault/records.h"

namespace gatehop {

class Dialogs;

// The login command: one run from its link to the end of its client, on
// Linux, the one platform there is (LinuxCommand is the same type, by the
// name the vault's launchers give it). Its steps in order: set_args_encrypted
// (or read_records and check_out_if_asked), build, exec, finish; release on
// every way out.
class Command {
 public:
  // `dialogs` shows what the run tells the user on its way (a failed
  // check-in, the certificate question).
  Command(HttpClient& http, ProcessRunner& processes, Dialogs& dialogs);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Decodes the link and prepares the whole login: prepare(parse_args(link)).
  void set_args_encrypted(std::string_view link);
  // Prepares the login of decoded launch parameters: read_records, then
  // check_out_if_asked. Afterwards the command is ready to build.
  void prepare(LaunchParams params);
  // The first half of prepare: the refusals of unsafe local files, the
  // vault's records, the configuration, and the login's plan with every
  // refusal that needs no credential. Nothing is checked out yet.
  void read_records(LaunchParams params);
  // The second half: checks the credentials out when the plan delivers
  // them, and picks the one SSH logs in with.
  void check_out_if_asked();
  // Describes the client command line for the protocol; the "software"
  // target has none (NotImplemented).
  void build();
  // Runs the client that the last build described: its exit status.
  int exec();
  // Checks an exclusive checkout back in, then releases.
  void finish();
  // The clean-up that every way out of a run passes through, also after
  // finish: checks in an exclusive checkout that this run made and has not
  // checked in yet, and deletes the run's private files. Never throws.
  void release() noexcept;
  // For SSH: switches to the other credential when it is at hand.
  bool change_login_credential();
  // Lists the file that hands this run's link to a terminal ("" once it is
  // gone) with the run's files in its journal.
  void note_handover_file(const std::string& path);

  // The client the target opens with, once the target is read; nothing for
  // a target type without one.
  const std::optional<Protocol>& protocol() const { return protocol_; }

  // What the run is about, as its journal entry and the support log name it:
  // the vault's origin, the account id, and the target id (the link's, or
  // the account record's once it is read).
  RunSubject subject() const;
  // This run's pinned host-key file, "" until a key has been pinned.
  const std::string& pin_path() const { return run_files_.path(RunFile::pin); }
  // What the last build described, for tests.
  const std::vector<std::string>& shell_command() const { return client_.command; }
  const std::vector<std::string>& shell_params() const { return client_.params; }
  const SecretEnvironment& shell_command_env() const { return client_.env; }

 private:
  // The steps of read_records() after the launch parameters are stored.
  void read_run_records();
  // The refusals of local files that the run would trust (the per-user
  // configuration's folder and default file), made before the first vault
  // request.
  void refuse_unsafe_local_files();
  void set_account_and_target();
  // Reads the per-user configuration that applies to the target; runs after
  // the gateway settings and before the login name and the credentials.
  void read_config();
  const IniConfig* configuration() const { return config_ ? &*config_ : nullptr; }
  // The plan of the login (login_plan.h), with the refusals that need no
  // credential, made before the checkout so that a refused login never
  // holds the account.
  void plan();
  void build_ssh();
  void build_rdp();

  VaultEndpoint vault() const;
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
  JournalEntry& journal_entry();
  // Whether another live run of this user holds the account at this vault.
  bool account_held_by_another_run(const std::string& account_id) const;
  // The subject's origin.
  std::string vault_origin() const;

  // Lists this run's private files in its journal entry.
  void note_run_files();
  // Makes this run's file of `kind` with `text`, listed in the journal
  // before it is made; a second build of the run writes it again, renamed
  // into place whole.
  std::string write_run_file(RunFile kind, const std::string& text);
  // The client's major version as its "--version" tells, run the way the
  // session will run it; nothing when unreadable.
  std::optional<int> rdp_client_major_version(const RdpPlan& rdp) const;
  // The public half of the private key in a file of this run ("" when
  // ssh-keygen cannot tell it), for ssh to offer that key first.
  std::string public_half_file();
  // The user's own ssh configuration, as ssh finds it.
  static std::string user_ssh_config();

  HttpClient& http_;
  ProcessRunner& processes_;
  Dialogs& dialogs_;

  // The link's launch parameters.
  std::string keystow_url_;
  Secret auth_token_;
  std::optional<std::string> account_id_;
  Json target_id_;  // a text from the link, or the account's "target" as sent
  bool transparent_credential_ = false;
  bool need_cert_verification_ = true;

  // The vault's records and settings, and the configuration that applies.
  UserRecord user_;
  Secret agent_token_;
  std::optional<AccountRecord> account_;
  TargetRecord target_;
  std::optional<Protocol> protocol_;
  std::string target_name_;  // the configuration's file is looked up by it
  Gateway gateway_;
  std::optional<IniConfig> config_;
  // The default configuration file as refuse_unsafe_local_files read it,
  // until read_config knows whether it applies.
  std::optional<ConfigurationFile> default_config_;

  std::optional<LoginPlan> plan_;
  std::optional<Secret> password_;
  std::optional<Secret> priv_key_;
  std::optional<SshCredential> ssh_login_credential_;
  ClientCommand client_;

  // An exclusive checkout made by this run and not yet checked back in.
  bool holds_exclusive_checkout_ = false;
  RunJournal journal_{RunJournal::default_dir()};
  std::optional<JournalEntry> journal_entry_;
  // This run's private files in ~/.config/vexo: the pinned host key, a
  // token login's ssh configuration, the key's public half, FreeRDP 2's
  // connection file.
  RunFiles run_files_{vexo_config_dir()};
  // The file that hands this run's link to a terminal while it waits to be
  // taken, "" for none.
  std::string handover_file_;
};

using LinuxCommand = Command;

}  // namespace gatehop
