/*
 * Turns a login's gathered records, settings and configuration into one LoginPlan value.
 * plan_login settles the target name, the login name and whether a credential is delivered, and
 * only then builds the SSH or RDP part, which reads those fields. A refusal leaves by exception,
 * so the caller never holds a half-made plan. The SSH credential is chosen separately, from what
 * is at hand, and ssh_login_of joins it with the plan and the run's file paths.
 */
#include "session/login_plan.h"

#include <algorithm>
#include <cctype>

#include "base/failure.h"
#include "base/text.h"
#include "rdp/rdp_builder.h"
#include "session/user_name.h"
#include "ssh/known_hosts.h"

namespace gatehop {
namespace {

SshPlan plan_ssh(const LoginInputs& in, const LoginPlan& login) {
  SshPlan ssh;
  ssh.destination = ssh_destination(login.target_name, in.gateway.address);
  const HostKeyFields key = in.target.host_key();
  ssh.host_key = pinnable_host_key(key.type, key.key);
  // The token is sent only when no credential is delivered, the token is not empty and the gateway
  // settings ask for it. The refusal check below is handed the token in that case alone.
  ssh.sends_token =
      !login.delivers_credential && !in.access_token.empty() && in.gateway.send_token;
  refuse_unsafe_ssh(login.user_name.text(), ssh.destination, ssh.host_key, in.run_files_dir,
                    ssh.sends_token ? &in.access_token : nullptr);
  if (ssh.host_key) {
    ssh.pin_line = known_hosts_line(
        known_hosts_host(ssh.destination.host_and_gateway, ssh.destination.port),
        ssh.host_key->type, ssh.host_key->key);
  }
  ssh.preferred_credential = preferred_ssh_credential(in.config);
  ssh.user_ssh_config = in.user_ssh_config;
  return ssh;
}

RdpPlan plan_rdp(const LoginInputs& in, const LoginPlan& login) {
  refuse_nul(login.target_name, "the target name");
  refuse_nul(login.user_name.text(), "the login name");
  RdpPlan rdp;
  rdp.domain = rdp_domain(login.target_name);
  rdp.command_base =
      rdp_command_base(in.config, login.target_name, in.home, in.rdp_default_client);
  rdp.gateway = in.gateway.address;
  // An empty token is ruled out first: find returns 0 for an empty string, which would mark every
  // login name as holding the token.
  rdp.user_name_holds_token = !in.access_token.empty() &&
                              login.user_name.text().find(in.access_token.text()) !=
                                  std::string::npos;
  rdp.asks_client_version = !rdp.gateway.empty() || rdp.user_name_holds_token;
  // Unlike delivers_credential, this does not look at use_brelt: a target that answers "yes" there
  // is still checked out at the build when the other two conditions hold.
  rdp.checks_out_again = !in.gateway.authenticates && in.transparent_credential;
  rdp.library_path = rdp_library_path(in.config);
  return rdp;
}

}  // namespace

Gateway gateway_of(const GatewaySettings& settings) {
  Gateway gateway;
  gateway.explicit_localhost = json_truthy(settings.explicit_localhost);
  // Without a truthy through_gateway the address stays "", which the plans read as a direct
  // connection.
  if (json_truthy(settings.through_gateway)) gateway.address = id_text(settings.through_gateway);
  gateway.authenticates = json_truthy(settings.gateway_auth_enabled);
  gateway.send_token = json_truthy(settings.send_gateway_token);
  return gateway;
}

LoginPlan plan_login(const LoginInputs& in) {
  LoginPlan login;
  login.target_name = in.target.login_name();
  const std::optional<Protocol> protocol = in.target.protocol();
  login.user_name = compose_user_name(UserNameInputs{
      .account = in.account,
      .protocol = protocol,
      .target = &in.target,
      .user = &in.user,
      .explicit_localhost = in.gateway.explicit_localhost,
      .send_gateway_token = in.gateway.send_token,
      .access_token = in.access_token.text(),
  });
  // Must be settled before the client's part is planned, since plan_ssh derives sends_token from
  // it. If the gateway authenticates, this is false, and an SSH login may then carry the token
  // instead.
  login.delivers_credential = in.target.use_brelt() != "yes" && !in.gateway.authenticates &&
                              in.transparent_credential;
  if (!protocol) {
    throw Failure("nothing to run: the target type \"" + in.target.target_type() +
                  "\" has no client");
  }
  login.protocol = *protocol;
  switch (*protocol) {
    case Protocol::ssh: {
      login.client = plan_ssh(in, login);
      // A token login's name goes in a private configuration file, not in
      // argv, where every local user could read the token. It needs no
      // credential: such a login is never delivered one.
      const std::optional<Secret> none;
      // ssh_login_of reads the SshPlan back out of login, so the plan has to be stored in
      // login.client before this text can be made. No run file exists yet, hence the empty paths.
      std::get<SshPlan>(login.client).private_config =
          ssh_private_config(ssh_login_of(login, in.access_token, std::nullopt, none, none, {}));
      break;
    }
    case Protocol::rdp:
      login.client = plan_rdp(in, login);
      break;
    case Protocol::ahk:
      throw NotImplemented();
  }
  return login;
}

std::optional<SshCredential> preferred_ssh_credential(const IniConfig* config) {
  if (!config || !config->has_section("SSH CLIENT")) return std::nullopt;
  std::string value = config->get("SSH CLIENT", "Preferred login credential", "private key");
  // Case, "-" and "_" are levelled so that "SSH-Key" and "ssh_key" both compare as "ssh key".
  // Spaces are neither trimmed nor merged. The unsigned char parameter keeps tolower defined for
  // bytes above 127.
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

std::optional<SshCredential> choose_ssh_credential(std::optional<SshCredential> preferred,
                                                   const std::optional<Secret>& password,
                                                   const std::optional<Secret>& priv_key) {
  // An empty secret counts as absent. With a preferred password that is empty and a key that is
  // not, the choice falls through to the key.
  auto at_hand = [](const std::optional<Secret>& credential) {
    return credential && !credential->empty();
  };
  if (preferred == SshCredential::password && at_hand(password)) return SshCredential::password;
  if (preferred == SshCredential::private_key && at_hand(priv_key)) {
    return SshCredential::private_key;
  }
  if (at_hand(priv_key)) return SshCredential::private_key;
  if (at_hand(password)) return SshCredential::password;
  return std::nullopt;
}

// The result points at access_token when the plan sends it, so the token must outlive the returned
// login. On a plan that holds an RdpPlan, plan.ssh() throws std::bad_variant_access.
SshLogin ssh_login_of(const LoginPlan& plan, const Secret& access_token,
                      std::optional<SshCredential> credential,
                      const std::optional<Secret>& password,
                      const std::optional<Secret>& priv_key, const SshRunFiles& files) {
  const SshPlan& ssh = plan.ssh();
  return SshLogin{
      .user_name = plan.user_name.text(),
      .destination = ssh.destination,
      .delivers_credential = plan.delivers_credential,
      .credential = credential,
      .password = password,
      .priv_key = priv_key,
      .gateway_token = ssh.sends_token ? &access_token : nullptr,
      .pin_path = files.pin,
      .identity_path = files.identity,
      .user_ssh_config = ssh.user_ssh_config,
      .private_config_path = files.private_config,
  };
}

}  // namespace gatehop
