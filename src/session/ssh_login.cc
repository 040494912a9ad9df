// The LinuxCommand steps of an SSH login's build: the run's files the plan
// names, ssh-add and the client command line.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/failure.h"
#include "session/command.h"
#include "ssh/public_key.h"
#include "ssh/ssh_builder.h"

namespace gatehop {

void Command::build_ssh() {
  const SshPlan& ssh = plan_->ssh();
  SshRunFiles files;
  // Pinned before any credential leaves the launcher: a pin that cannot be
  // written must not leave a key in the agent.
  if (ssh.host_key) files.pin = write_run_file(RunFile::pin, ssh.pin_line);
  if (plan_->delivers_credential && ssh_login_credential_ == SshCredential::private_key) {
    files.identity = public_half_file();
  }
  if (ssh.private_config) {
    files.private_config = write_run_file(RunFile::ssh_config, ssh.private_config->text());
  }
  SshCommand command =
      build_ssh_command(ssh_login_of(*plan_, auth_token_, ssh_login_credential_, password_,
                                     priv_key_, files));
  if (command.agent_key) {
    // What ssh-add prints ("Identity added: ...", the key's lifetime) stays
    // out of the user's terminal; a failure's message goes to standard
    // error as ever, the session then tries the key without it.
    HelperResult added = processes_.run_with_ascii_input({"ssh-add", "-t", "10", "-"},
                                                         command.agent_key->text());
    if (added.status != 0 && !added.output.empty()) {
      std::fwrite(added.output.data(), 1, added.output.size(), stderr);
      std::fflush(stderr);
    }
  }
  client_ = std::move(command.client);
}

std::string Command::user_ssh_config() {
  // Where ssh itself looks: the account's home, whatever HOME says.
  const passwd* account = getpwuid(getuid());
  std::string home = account && account->pw_dir ? account->pw_dir : home_directory();
  return home + "/.ssh/config";
}

std::string Command::public_half_file() {
  if (!priv_key_ || priv_key_->empty()) return "";
  Secret key(priv_key_->text());
  if (!key.text().ends_with('\n')) key.append("\n");
  // Read from the key itself when it is in OpenSSH's format (what vaults and
  // ssh-keygen make); a PEM key needs ssh-keygen, a process more.
  std::string line = openssh_public_key(key.text()).value_or("");
  if (line.empty() && is_pem_private_key(key.text())) {
    try {
      line = processes_.run_for_output_with_input({"ssh-keygen", "-y", "-f", "/dev/stdin"},
                                                  key.text());
    } catch (const Failure&) {
      // Without ssh-keygen the agent's order stands, as it did before.
    }
  }
  line.resize(std::min(line.find('\n'), line.size()));
  // Anything but one public-key line (a key ssh-keygen cannot read, one with
  // a passphrase) leaves ssh to offer the agent's keys in their order.
  bool one_key = line.find(' ') != std::string::npos &&
                 std::none_of(line.begin(), line.end(), [](unsigned char c) {
                   return c < 0x20 || c == 0x7f;
                 });
  if (!one_key) return "";
  return write_run_file(RunFile::identity, line + "\n");
}

void Command::note_run_files() {
  // Listed in the journal, so that a run killed before its clean-up does not
  // leave them behind for good.
  auto& files = journal_entry().files;
  files = run_files_.paths();
  if (!handover_file_.empty()) files.push_back(handover_file_);
  journal_.save(journal_entry());
}

void Command::note_handover_file(const std::string& path) {
  handover_file_ = path;
  note_run_files();
}

std::string Command::write_run_file(RunFile kind, const std::string& text) {
  if (run_files_.path(kind).empty()) {
    return run_files_.create(kind, text, [this] { note_run_files(); });
  }
  run_files_.replace(kind, text);
  return run_files_.path(kind);
}

}  // namespace gatehop
