#include <unistd.h>

#include <cstdlib>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/termination.h"
#include "base/text.h"
#include "gui/dialogs.h"
#include "rdp/password_dialogue.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"
#include "session/handover_file.h"

namespace gatehop {

Command::Command(HttpClient& http, ProcessRunner& processes, Dialogs& dialogs)
    : http_(http), processes_(processes), dialogs_(dialogs) {}

Command::~Command() = default;

void Command::refuse_unsafe_local_files() {
  // Checked before the first request. The file for the target is known only
  // after the vault's answers and is checked as it is read; the default file
  // already here, and what it says is parsed later, when it is known to be
  // the file that applies.
  const std::string home = home_directory();
  if (auto refusal = configuration_folder_refusal(home, geteuid())) throw FatalError{*refusal};
  default_config_ =
      read_configuration_file(vexo_config_dir(home) + "/" + kDefaultConfigName, home, geteuid());
  if (default_config_->refusal) throw FatalError{*default_config_->refusal};
}

void Command::read_config() {
  // The target name goes in character for character: a "//" in it names a
  // sub-folder, as users who keep per-domain files rely on.
  const std::string home = home_directory();
  const std::string dir = vexo_config_dir(home);
  ConfigurationFile file;
  if (auto path = target_config_path(dir, target_name_)) {
    file = read_configuration_file(*path, home, geteuid());
  }
  if (!file.exists) {
    if (!default_config_) {
      default_config_ = read_configuration_file(dir + "/" + kDefaultConfigName, home, geteuid());
    }
    file = std::move(*default_config_);
    default_config_.reset();
  }
  if (file.refusal) throw FatalError{*file.refusal};
  if (!file.exists) {
    config_.reset();
    return;
  }
  config_ = parse_ini(file.text);
}

void Command::plan() {
  const std::string home = home_directory();
  LoginInputs in{
      .user = user_,
      .account = account_ ? &*account_ : nullptr,
      .target = target_,
      .gateway = gateway_,
      .config = configuration(),
      .access_token = auth_token_,
      .transparent_credential = transparent_credential_,
      .home = home,
      .run_files_dir = run_files_.dir(),
  };
  if (protocol_ == Protocol::ssh) in.user_ssh_config = user_ssh_config();
  if (protocol_ == Protocol::rdp) {
    auto installed = [this](const std::string& path) { return processes_.can_run(path); };
    in.rdp_default_client = std::string(default_rdp_client(installed));
  }
  plan_ = plan_login(in);
}

int Command::exec() {
  if (client_.command.empty() && client_.params.empty()) {
    throw Failure("nothing to run: the target type \"" + target_.target_type() +
                  "\" has no client");
  }
  throw_if_terminated();
  if (plan_->protocol == Protocol::rdp) {
    // The launcher's own environment follows the client's, for every later child.
    set_own_variable("LD_LIBRARY_PATH", plan_->rdp().library_path);
  }
  std::vector<std::string> argv = client_.command;
  argv.insert(argv.end(), client_.params.begin(), client_.params.end());
  if (client_.typed_password && !client_.typed_password->empty()) {
    return communicate_password(processes_, argv,
                                client_environment(client_.env, client_.unset_env),
                                client_.typed_password->text(), client_.typed_domain, dialogs_);
  }
  return processes_.run(argv, client_environment(client_.env, client_.unset_env));
}

}  // namespace gatehop
