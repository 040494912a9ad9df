#include "session/command.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/failure.h"
#include "base/termination.h"
#include "base/text.h"
#include "config/vault_origins.h"
#include "gui/message_box.h"
#include "session/handover_file.h"
#include "session/link.h"
#include "vault/agent_token.h"
#include "vault/record_fields.h"

namespace gatehop {
namespace {

// The pauses before the second and third try of a check-in: a vault that
// restarts or a connection that died gets a moment, and a run that is
// ending anyway waits no longer than a second for it.
constexpr std::chrono::milliseconds kCheckinRetryPauses[] = {std::chrono::milliseconds(250),
                                                            std::chrono::milliseconds(750)};

void pause_for(std::chrono::milliseconds pause) {
  timespec left{static_cast<time_t>(pause.count() / 1000),
                static_cast<long>(pause.count() % 1000) * 1000000L};
  // A signal may cut the pause short: the next try then comes sooner.
  nanosleep(&left, nullptr);
}

std::optional<std::string> host_key_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Failure("the target's host key is not a pair of texts");
  return value.get<std::string>();
}

}  // namespace

Gateway gateway_of(const GatewaySettings& settings) {
  Gateway gateway;
  gateway.explicit_localhost = json_truthy(settings.explicit_localhost);
  if (json_truthy(settings.through_gateway)) gateway.address = id_text(settings.through_gateway);
  gateway.authenticates = json_truthy(settings.gateway_auth_enabled);
  gateway.send_token = json_truthy(settings.send_gateway_token);
  return gateway;
}

VaultEndpoint Command::vault() const {
  return VaultEndpoint{http_, keystow_url_, auth_token_.text(), need_cert_verification_};
}

Json Command::target_use_brelt() const {
  return optional_field(target_, "use_brelt", "default");
}

bool Command::delivers_credential() const {
  return target_use_brelt() != "yes" && !gateway_.authenticates && transparent_credential_;
}

bool Command::exists(const std::optional<Secret>& credential) {
  return credential && !credential->empty();
}

void Command::set_args_encrypted(std::string_view link) { prepare(parse_args(link)); }

void Command::prepare(LaunchParams params) {
  read_records(std::move(params));
  check_out_if_asked();
}

void Command::read_records(LaunchParams params) {
  keystow_url_ = std::move(params.keystow_url);
  auth_token_ = std::move(params.token);
  account_id_ = std::move(params.account_id);
  target_id_ = params.target_id ? Json(*params.target_id) : Json();
  transparent_credential_ = params.transparent_credential;
  need_cert_verification_ = params.need_cert_verification;
  refuse_unsafe_local_files();
  read_run_records();
}

void Command::read_run_records() {
  // The reads below that need the link alone go out together where the
  // connection allows it; each is still taken, checked and failed in turn.
  prefetch_reads(vault(), account_id_, target_id_);
  user_data_ = get_user_data(vault());
  clean_up_gone_runs();
  agent_token_ = Secret(create_agent_token(required_text(user_data_, "user", "username"),
                                           required_text(user_data_, "user", "provider"),
                                           required_text(user_data_, "user", "domain")));
  set_account_and_target();
  set_vexo_settings();
  read_config();
  set_user_name();
  refuse_before_checkout();
}

void Command::check_out_if_asked() {
  if (delivers_credential()) take_credentials(check_out());
  choose_ssh_credential();
}

void Command::set_account_and_target() {
  if (!account_ && account_id_ && !account_id_->empty()) {
    account_ = get_account(vault(), *account_id_);
    if (target_id_.is_null() || target_id_ == "") {
      target_id_ = required_field(*account_, "account", "target");
    }
  }
  if (target_.is_null() && json_truthy(target_id_)) target_ = get_target(vault(), target_id_);
  if (target_.is_null()) throw Failure("no target to open: the link and the account name none");

  one_click_name_ = optional_field(target_, "one_click_name", nullptr);
  if (json_truthy(one_click_name_)) {
    target_name_ = id_text(one_click_name_);
  } else {
    target_name_ = required_text(target_, "target", "name");
  }

  target_type_ = required_text(target_, "target", "target_type");
  if (target_type_ == "windows") {
    protocol = Protocol::rdp;
  } else if (target_type_ == "linux" || target_type_ == "macos" || target_type_ == "solaris" ||
             target_type_ == "cisco") {
    protocol = Protocol::ssh;
  } else if (target_type_ == "software") {
    protocol = Protocol::ahk;
  } else {
    protocol.reset();
  }
}

void Command::set_vexo_settings() {
  gateway_ = gateway_of(get_gateway_settings(vault(), protocol, target_use_brelt()));
}

std::string Command::vault_origin() const {
  auto origin = origin_of_url(keystow_url_);
  return origin ? origin_text(*origin) : keystow_url_;
}

JournalEntry& Command::journal_entry() {
  if (!journal_entry_) {
    journal_entry_ = RunJournal::record_of_this_run();
    journal_entry_->origin = vault_origin();
    journal_entry_->account_id = account_id_.value_or("");
    journal_entry_->target_id = target_id_.is_null() ? "" : id_text(target_id_);
  }
  return *journal_entry_;
}

CheckedOutCredentials Command::check_out() {
  const bool exclusive = exclusive_checkout(target_);
  // A body that cannot be made ends the run before anything is sent: there
  // is no checkout to check in then.
  const std::string body = checkout_request_body(account_ ? &*account_ : nullptr, target_);
  if (exclusive) {
    // Whatever becomes of the request once sent (no answer, a broken one, a
    // signal), the vault may have registered it: the clean-up checks in.
    holds_exclusive_checkout_ = true;
    journal_entry().holds = true;
    journal_.save(journal_entry());
  }
  try {
    return send_checkout(vault(), body, agent_token_.text());
  } catch (const VaultStatusError& error) {
    if (exclusive && error.status >= 400 && error.status < 500) {
      holds_exclusive_checkout_ = false;
      journal_entry().holds = false;
      journal_.save(journal_entry());
    }
    throw;
  }
}

bool Command::account_held_by_another_run(const std::string& account_id) const {
  const std::string origin = vault_origin();
  const pid_t self = getpid();
  for (const JournalEntry& entry : journal_.entries()) {
    if (entry.pid != self && entry.holds && entry.origin == origin &&
        entry.account_id == account_id && run_is_live(entry)) {
      return true;
    }
  }
  return false;
}

void Command::check_in_account() {
  std::optional<CheckinFailure> failure;
  if (!account_held_by_another_run(*account_id_)) {
    for (std::size_t attempt = 0;; ++attempt) {
      failure = checkin(vault(), *account_id_);
      if (!failure || failure->refused || attempt == std::size(kCheckinRetryPauses)) break;
      pause_for(kCheckinRetryPauses[attempt]);
    }
  }
  holds_exclusive_checkout_ = false;
  // A hold the vault did not answer for stays in the journal: the next run
  // checks it in once this one is gone.
  const bool still_held = failure && !failure->refused;
  if (journal_entry_ || still_held) {
    journal_entry().holds = still_held;
    journal_.save(journal_entry());
  }
  if (failure) {
    show_error_message(dialogs_, "Error",
                       failure->refused ? failure->text
                                        : failure->text + "\nThe account is still checked out; "
                                                          "the next launch checks it in.");
  }
}

void Command::clean_up_gone_runs() {
  const std::string origin = vault_origin();
  const std::string own_files = vexo_config_dir();
  for (JournalEntry& entry : journal_.entries()) {
    if (run_is_live(entry)) continue;
    for (const auto& file : entry.files) {
      if (!RunFiles::remove_left(own_files, file) && is_handover_file(file)) {
        remove_left_handover_file(file);
      }
    }
    entry.files.clear();
    if (entry.holds && entry.origin == origin) {
      // A live run that holds the same account checks it in at its end.
      std::optional<CheckinFailure> failure;
      if (account_held_by_another_run(entry.account_id) ||
          !(failure = checkin(vault(), entry.account_id)) || failure->refused) {
        entry.holds = false;
      }
    }
    journal_.save(entry);
  }
}

void Command::take_credentials(CheckedOutCredentials credentials) {
  password_ = std::move(credentials.password);
  priv_key_ = std::move(credentials.priv_key);
}

void Command::choose_ssh_credential() {
  auto preferred = get_preferred_ssh_credential();
  if (preferred == SshCredential::password && exists(password_)) {
    ssh_login_credential_ = SshCredential::password;
  } else if (preferred == SshCredential::private_key && exists(priv_key_)) {
    ssh_login_credential_ = SshCredential::private_key;
  } else if (exists(priv_key_)) {
    ssh_login_credential_ = SshCredential::private_key;
  } else if (exists(password_)) {
    ssh_login_credential_ = SshCredential::password;
  } else {
    ssh_login_credential_.reset();
  }
}

std::optional<SshCredential> Command::get_preferred_ssh_credential() const {
  const IniConfig* config = configuration();
  if (!config || !config->has_section("SSH CLIENT")) return std::nullopt;
  std::string value = config->get("SSH CLIENT", "Preferred login credential", "private key");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
    return c == '-' || c == '_' ? ' ' : static_cast<char>(std::tolower(c));
  });
  if (value == "priv key" || value == "ssh key" || value == "ssh priv key" ||
      value == "ssh private key" || value == "private key") {
    return SshCredential::private_key;
  }
  if (value == "pass" || value == "passw" || value == "passwd" || value == "password") {
    return SshCredential::password;
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Command::get_target_host_key()
    const {
  if (!target_.is_object() || !target_.contains("target_data")) return {};
  const Json& data = target_.at("target_data");
  if (!data.is_object()) return {};
  const char* field = nullptr;
  if (json_truthy(one_click_name_) && data.contains("one_click_host_key")) {
    field = "one_click_host_key";
  } else if (data.contains("host_key")) {
    field = "host_key";
  } else {
    return {};
  }
  const Json& pair = data.at(field);
  if (!pair.is_array() || pair.size() != 2) {
    throw Failure("the target's host key is not a pair of texts");
  }
  return {host_key_text(pair.at(0)), host_key_text(pair.at(1))};
}

bool Command::change_login_credential() {
  if (protocol != Protocol::ssh) return false;
  if (ssh_login_credential_ == SshCredential::password && exists(priv_key_)) {
    ssh_login_credential_ = SshCredential::private_key;
    return true;
  }
  if (ssh_login_credential_ == SshCredential::private_key && exists(password_)) {
    ssh_login_credential_ = SshCredential::password;
    return true;
  }
  return false;
}

void Command::build() {
  client_ = ClientCommand{};
  if (protocol == Protocol::ssh) {
    build_ssh();
  } else if (protocol == Protocol::rdp) {
    build_rdp();
  } else if (protocol == Protocol::ahk) {
    throw NotImplemented();
  }
}

void Command::finish() {
  if (transparent_credential_ && account_id_ && !account_id_->empty() &&
      exclusive_checkout(target_)) {
    // One that a termination signal cuts short is sent again by release().
    check_in_account();
  }
  release();
}

void Command::release() noexcept {
  if (holds_exclusive_checkout_ && account_id_) {
    // A launch that failed must not lock the account for everyone: the vault
    // gets the one check-in that a finished run sends. Nothing may escape a
    // clean-up that runs while the run unwinds.
    // A signal still pending here came while a box was up: the run is ending
    // anyway, and the signal must not cut this check-in short.
    take_termination();
    try {
      check_in_account();
    } catch (...) {
    }
  }
  run_files_.remove_all();
  if (!handover_file_.empty()) remove_left_handover_file(handover_file_);
  handover_file_.clear();
  if (journal_entry_) {
    journal_entry_->files.clear();
    // Nothing may escape a clean-up (noexcept): a journal entry that cannot
    // be written leaves only files that are gone already.
    try {
      journal_.save(*journal_entry_);
    } catch (...) {
    }
  }
}

}  // namespace gatehop
