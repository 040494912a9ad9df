// The LinuxCommand steps of an SSH login: the refusals before the checkout,
// the pinned host key, ssh-add and the client command line.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/failure.h"
#include "session/command.h"
#include "ssh/known_hosts.h"
#include "ssh/public_key.h"
#include "ssh/ssh_builder.h"

namespace gatehop {

SshDestination Command::target_ssh_destination() const {
  return ssh_destination(target_name_, gateway_.address);
}

std::optional<HostKey> Command::ssh_host_key() const {
  auto [key_type, key] = get_target_host_key();
  return pinnable_host_key(key_type, key);
}

void Command::refuse_unsafe_ssh_login() const {
  std::error_code ec;
  bool send_token = !delivers_credential() && !auth_token_.empty() && gateway_.send_token;
  refuse_unsafe_ssh(user_name_.text(), target_ssh_destination(), ssh_host_key(),
                    std::filesystem::absolute(vexo_config_dir(), ec).string(),
                    send_token ? &auth_token_ : nullptr);
}

void Command::build_ssh() {
  // Checked before the checkout already; again here, as every build must
  // hold to them.
  refuse_unsafe_ssh_login();
  SshDestination destination = target_ssh_destination();

  // Pinned before any credential leaves the launcher: a pin that cannot be
  // written must not leave a key in the agent.
  auto host_key = ssh_host_key();
  if (host_key) {
    add_host_key(known_hosts_host(destination.host_and_gateway, destination.port), host_key->type,
                  host_key->key);
  }

  bool send_token = !auth_token_.empty() && gateway_.send_token;
  std::string identity_path;
  if (delivers_credential() && ssh_login_credential_ == SshCredential::private_key) {
    identity_path = public_half_file();
  }
  SshLogin login{
      .user_name = user_name_.text(),
      .destination = destination,
      .delivers_credential = delivers_credential(),
      .credential = ssh_login_credential_,
      .password = password_,
      .priv_key = priv_key_,
      .gateway_token = send_token ? &auth_token_ : nullptr,
      .pin_path = host_key ? pin_path() : "",
      .identity_path = identity_path,
      .user_ssh_config = user_ssh_config(),
  };
  if (std::optional<Secret> config = ssh_private_config(login)) {
    login.private_config_path =
        run_files_.create(RunFile::ssh_config, config->text(), [this] { note_run_files(); });
  }
  SshCommand ssh = build_ssh_command(login);
  if (ssh.agent_key) {
    // What ssh-add prints ("Identity added: ...", the key's lifetime) stays
    // out of the user's terminal; a failure's message goes to standard
    // error as ever, the session then tries the key without it.
    HelperResult added = processes_.run_with_ascii_input({"ssh-add", "-t", "10", "-"},
                                                         ssh.agent_key->text());
    if (added.status != 0 && !added.output.empty()) {
      std::fwrite(added.output.data(), 1, added.output.size(), stderr);
      std::fflush(stderr);
    }
  }
  client_ = std::move(ssh.client);
}

std::string Command::user_ssh_config() {
  // Where ssh itself looks: the account's home, whatever HOME says.
  const passwd* account = getpwuid(getuid());
  std::string home = account && account->pw_dir ? account->pw_dir : home_directory();
  return home + "/.ssh/config";
}

std::string Command::public_half_file() {
  if (!exists(priv_key_)) return "";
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
  return run_files_.create(RunFile::identity, line + "\n", [this] { note_run_files(); });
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

void Command::add_host_key(const std::string& destination, const std::string& key_type,
                                 const std::string& key) {
  // Made with its one line on the first pin of the run; a second build of
  // the run writes the line again, renamed into place whole.
  std::string line = known_hosts_line(destination, key_type, key);
  if (pin_path().empty()) {
    run_files_.create(RunFile::pin, line, [this] { note_run_files(); });
  } else {
    run_files_.replace(RunFile::pin, line);
  }
}

}  // namespace gatehop
