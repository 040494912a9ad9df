// The LinuxCommand steps of an SSH login: the refusals before the checkout,
// the pinned host key, ssh-add and the client command line.
#include <filesystem>

#include "session/command.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_builder.h"

namespace gatehop {

SshDestination LinuxCommand::ssh_destination() const {
  return gatehop::ssh_destination(target_name_,
                         json_truthy(through_gateway_) ? id_text(through_gateway_) : "");
}

std::optional<HostKey> LinuxCommand::ssh_host_key() const {
  auto [key_type, key] = get_target_host_key();
  return pinnable_host_key(key_type, key);
}

void LinuxCommand::refuse_unsafe_ssh() const {
  std::error_code ec;
  gatehop::refuse_unsafe_ssh(user_name_, ssh_destination(), ssh_host_key(),
                    std::filesystem::absolute(vexo_config_dir(), ec).string());
}

void LinuxCommand::build_ssh() {
  // Checked before the checkout already; again here, as every build must
  // hold to them.
  refuse_unsafe_ssh();
  SshDestination destination = ssh_destination();

  // Pinned before any credential leaves the launcher: a pin that cannot be
  // written must not leave a key in the agent.
  auto host_key = ssh_host_key();
  if (host_key) {
    add_host_key(known_hosts_host(destination.destination, destination.port), host_key->type,
                  host_key->key);
  }

  bool send_token = !auth_token_.empty() && json_truthy(send_gateway_token_);
  SshCommand ssh = build_ssh_command(SshLogin{
      .user_name = user_name_,
      .destination = destination,
      .delivers_credential = delivers_credential(),
      .credential = ssh_login_credential_,
      .password = password_,
      .priv_key = priv_key_,
      .gateway_token = send_token ? &auth_token_ : nullptr,
      .pin_path = host_key ? pin_path_ : "",
  });
  if (ssh.agent_key) processes_.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, *ssh.agent_key);
  take_client_command(ssh.client);
}

void LinuxCommand::add_host_key(const std::string& destination, const std::string& key_type,
                                 const std::string& key) {
  // Made on the first pin of the run and reused by a second build.
  if (pin_path_.empty()) {
    pin_path_ = create_pin_file(vexo_config_dir());
    // Listed in the journal, so that a run killed before its clean-up does
    // not leave the file behind for good.
    run_record().files.push_back(pin_path_);
    journal_.save(run_record());
  }
  add_host_key_to_file(pin_path_, destination, key_type, key);
}

}  // namespace gatehop
