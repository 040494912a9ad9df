#include "session/command.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "base/failure.h"
#include "base/termination.h"
#include "base/text.h"
#include "config/vault_origins.h"
#include "gui/message_box.h"
#include "session/handover_file.h"
#include "session/link.h"
#include "vault/agent_token.h"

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

}  // namespace

VaultEndpoint Command::vault() const {
  return VaultEndpoint{http_, keystow_url_, auth_token_.text(), need_cert_verification_};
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
  user_ = get_user_data(vault());
  clean_up_gone_runs();
  agent_token_ =
      Secret(create_agent_token(user_.username(), user_.provider(), user_.domain()));
  set_account_and_target();
  gateway_ = gateway_of(get_gateway_settings(vault(), protocol_, target_.use_brelt()));
  read_config();
  plan();
}

void Command::check_out_if_asked() {
  if (plan_ && plan_->delivers_credential) {
    CheckedOutCredentials credentials = check_out();
    password_ = std::move(credentials.password);
    priv_key_ = std::move(credentials.priv_key);
  }
  ssh_login_credential_.reset();
  if (plan_ && plan_->protocol == Protocol::ssh) {
    ssh_login_credential_ =
        choose_ssh_credential(plan_->ssh().preferred_credential, password_, priv_key_);
  }
}

void Command::set_account_and_target() {
  if (!account_ && account_id_ && !account_id_->empty()) {
    account_ = get_account(vault(), *account_id_);
    if (target_id_.is_null() || target_id_ == "") target_id_ = account_->target();
  }
  if (target_.is_null() && json_truthy(target_id_)) target_ = get_target(vault(), target_id_);
  if (target_.is_null()) throw Failure("no target to open: the link and the account name none");
  target_name_ = target_.login_name();
  protocol_ = target_.protocol();
}

std::string Command::vault_origin() const {
  auto origin = origin_of_url(keystow_url_);
  return origin ? origin_text(*origin) : keystow_url_;
}

RunSubject Command::subject() const {
  return RunSubject{.origin = vault_origin(),
                    .account_id = account_id_.value_or(""),
                    .target_id = target_id_.is_null() ? "" : id_text(target_id_)};
}

JournalEntry& Command::journal_entry() {
  if (!journal_entry_) {
    journal_entry_ = RunJournal::record_of_this_run();
    journal_entry_->subject = subject();
  }
  return *journal_entry_;
}

CheckedOutCredentials Command::check_out() {
  const bool exclusive = target_.exclusive_checkout();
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
    if (entry.pid != self && entry.holds && entry.subject.origin == origin &&
        entry.subject.account_id == account_id && run_is_live(entry)) {
      return true;
    }
  }
  return false;
}

void Command::check_in_account() {
  tl::expected<void, CheckinFailure> done;  // left to another run: nothing failed
  if (!account_held_by_another_run(*account_id_)) {
    for (std::size_t attempt = 0;; ++attempt) {
      done = checkin(vault(), *account_id_);
      if (done || done.error().refused || attempt == std::size(kCheckinRetryPauses)) break;
      pause_for(kCheckinRetryPauses[attempt]);
    }
  }
  holds_exclusive_checkout_ = false;
  // A hold the vault did not answer for stays in the journal: the next run
  // checks it in once this one is gone.
  const bool still_held = !done && !done.error().refused;
  if (journal_entry_ || still_held) {
    journal_entry().holds = still_held;
    journal_.save(journal_entry());
  }
  if (!done) {
    const CheckinFailure& failure = done.error();
    show_error_message(dialogs_, "Error",
                       failure.refused ? failure.text
                                       : failure.text + "\nThe account is still checked out; "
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
    if (entry.holds && entry.subject.origin == origin) {
      // A live run that holds the same account checks it in at its end.
      if (account_held_by_another_run(entry.subject.account_id)) {
        entry.holds = false;
      } else if (auto done = checkin(vault(), entry.subject.account_id);
                 done || done.error().refused) {
        entry.holds = false;
      }
    }
    journal_.save(entry);
  }
}

bool Command::change_login_credential() {
  if (protocol_ != Protocol::ssh) return false;
  auto at_hand = [](const std::optional<Secret>& credential) {
    return credential && !credential->empty();
  };
  if (ssh_login_credential_ == SshCredential::password && at_hand(priv_key_)) {
    ssh_login_credential_ = SshCredential::private_key;
    return true;
  }
  if (ssh_login_credential_ == SshCredential::private_key && at_hand(password_)) {
    ssh_login_credential_ = SshCredential::password;
    return true;
  }
  return false;
}

void Command::build() {
  client_ = ClientCommand{};
  if (protocol_ == Protocol::ahk) throw NotImplemented();
  if (!plan_) return;
  if (plan_->protocol == Protocol::ssh) {
    build_ssh();
  } else {
    build_rdp();
  }
}

void Command::finish() {
  if (transparent_credential_ && account_id_ && !account_id_->empty() &&
      target_.exclusive_checkout()) {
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
