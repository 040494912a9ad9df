#include "ssh/ssh_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/process.h"
#include "fakes/fatal.h"
#include "fakes/revealed.h"

namespace gatehop {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

TEST(BuildSshCommandTest, GoldenCommandLines) {
  const std::optional<Secret> password = Secret(std::string_view("pw"));
  const std::optional<Secret> key = Secret(std::string_view("KEY"));
  const std::optional<Secret> none;
  const Secret token(std::string_view("TOKEN"));
  std::vector<std::string> configs;  // the private configuration files written
  const std::string kLoginConfig =
      "User \"token=TOKEN@root@web01\"\nInclude \"/home/u/.ssh/config\"\n"
      "Include /etc/ssh/ssh_config\n";
  struct {
    std::string what;
    SshLogin login;
    Args command;
    Args params;
    Env env;
    std::optional<std::string> agent_key;
    std::vector<std::string> configs;
  } cases[] = {
      {"password through sshpass, offered before the agent's keys",
       {.user_name = "root", .destination = {"web01", std::nullopt}, .delivers_credential = true,
        .credential = SshCredential::password, .password = password, .priv_key = none},
       {"/usr/bin/sshpass", "-e", "ssh"},
       {"root@web01", "-o", "PreferredAuthentications=password,keyboard-interactive"},
       {{"SSHPASS", "pw"}}, std::nullopt, {}},
      {"key for the agent, with its line end, and a port",
       {.user_name = "root", .destination = {"web01", "2222"}, .delivers_credential = true,
        .credential = SshCredential::private_key, .password = password, .priv_key = key},
       {"ssh", "-p", "2222"}, {"root@web01", "-o", "PasswordAuthentication=no"}, {}, "KEY\n", {}},
      {"key offered alone through its public half",
       {.user_name = "root", .destination = {"web01", std::nullopt}, .delivers_credential = true,
        .credential = SshCredential::private_key, .password = none, .priv_key = key,
        .identity_path = "/h/my vexo/identity.1%x"},
       {"ssh"},
       {"root@web01", "-o", "PasswordAuthentication=no", "-o", "IdentitiesOnly=yes", "-o",
        "IdentityFile=\"/h/my vexo/identity.1%%x\""},
       {}, "KEY\n", {}},
      {"gateway token in a private configuration, pinned key",
       {.user_name = "root", .destination = {"web01@gw", std::nullopt},
        .password = none, .priv_key = none, .gateway_token = &token, .pin_path = "/p/known_hosts.1",
        .user_ssh_config = "/home/u/.ssh/config"},
       {"ssh", "-F", "/p/ssh_config.1"},
       {"gw", "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=\"/p/known_hosts.1\"",
        "-o", "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none"},
       {}, std::nullopt, {kLoginConfig}},
      {"gateway token without a gateway, and a port",
       {.user_name = "root", .destination = {"web01", "2222"},
        .password = none, .priv_key = none, .gateway_token = &token,
        .user_ssh_config = "/home/u/.ssh/config"},
       {"ssh", "-F", "/p/ssh_config.1", "-p", "2222"}, {"web01"}, {}, std::nullopt,
       {"User \"token=TOKEN@root\"\nInclude \"/home/u/.ssh/config\"\n"
        "Include /etc/ssh/ssh_config\n"}},
      {"credential not delivered: neither it nor the token",
       {.user_name = "root", .destination = {"web01", std::nullopt},
        .credential = SshCredential::password,
        .password = password, .priv_key = none, .gateway_token = nullptr},
       {"ssh"}, {"root@web01"}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configs.clear();
    // As the session does: the configuration written first, then its path
    // into the command.
    SshLogin login = c.login;
    if (std::optional<Secret> config = ssh_private_config(login)) {
      configs.emplace_back(config->text());
      login.private_config_path = "/p/ssh_config." + std::to_string(configs.size());
    }
    SshCommand ssh = build_ssh_command(login);
    EXPECT_EQ(ssh.client.command, c.command);
    EXPECT_EQ(ssh.client.params, c.params);
    EXPECT_EQ(fakes::revealed(ssh.client.env), c.env);
    EXPECT_EQ(ssh.agent_key, c.agent_key);
    EXPECT_EQ(ssh.client.typed_password, std::nullopt);
    EXPECT_EQ(configs, c.configs);
    for (const auto& arg : ssh.client.command) EXPECT_EQ(arg.find("TOKEN"), std::string::npos);
    for (const auto& arg : ssh.client.params) EXPECT_EQ(arg.find("TOKEN"), std::string::npos);
  }
}

// The token login's configuration and the command that reads it, as pure
// functions: which logins have a configuration, what it says, and where its
// path goes in the command line.
TEST(SshPrivateConfigTest, TokenLoginsAloneHaveOneAndTheCommandReadsIt) {
  const std::optional<Secret> password = Secret(std::string_view("pw"));
  const std::optional<Secret> none;
  const Secret token(std::string_view("TOK"));
  const Secret no_token;
  const std::string kIncludes = "Include \"/h/.ssh/config\"\nInclude /etc/ssh/ssh_config\n";
  struct {
    std::string what;
    SshLogin login;
    std::optional<std::string> config;
    Args command;
    Args params;
  } cases[] = {
      {"token through a gateway: user and target in the file, the gateway in argv",
       {.user_name = "alice", .destination = {"db@gw.corp", std::nullopt}, .password = none,
        .priv_key = none, .gateway_token = &token, .user_ssh_config = "/h/.ssh/config"},
       "User \"token=TOK@alice@db\"\n" + kIncludes,
       {"ssh", "-F", "/run/cfg"},
       {"gw.corp"}},
      {"token without a gateway, with a port",
       {.user_name = "alice", .destination = {"db", "2200"}, .password = none, .priv_key = none,
        .gateway_token = &token, .user_ssh_config = "/h/.ssh/config"},
       "User \"token=TOK@alice\"\n" + kIncludes,
       {"ssh", "-F", "/run/cfg", "-p", "2200"},
       {"db"}},
      {"gateway without a token to send",
       {.user_name = "alice", .destination = {"db@gw.corp", std::nullopt}, .password = none,
        .priv_key = none, .gateway_token = nullptr, .user_ssh_config = "/h/.ssh/config"},
       std::nullopt, {"ssh"}, {"alice@db@gw.corp"}},
      {"an empty token is not sent",
       {.user_name = "alice", .destination = {"db@gw.corp", std::nullopt}, .password = none,
        .priv_key = none, .gateway_token = &no_token, .user_ssh_config = "/h/.ssh/config"},
       std::nullopt, {"ssh"}, {"alice@db@gw.corp"}},
      {"a delivered credential leaves the token out",
       {.user_name = "alice", .destination = {"db@gw.corp", std::nullopt},
        .delivers_credential = true, .credential = SshCredential::password,
        .password = password, .priv_key = none, .gateway_token = &token,
        .user_ssh_config = "/h/.ssh/config"},
       std::nullopt, {"/usr/bin/sshpass", "-e", "ssh"},
       {"alice@db@gw.corp", "-o", "PreferredAuthentications=password,keyboard-interactive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Secret> config = ssh_private_config(c.login);
    EXPECT_EQ(config ? std::optional<std::string>(config->text()) : std::nullopt, c.config);
    SshLogin login = c.login;
    if (config) login.private_config_path = "/run/cfg";
    SshCommand ssh = build_ssh_command(login);
    EXPECT_EQ(ssh.client.command, c.command);
    EXPECT_EQ(ssh.client.params, c.params);
  }
  // A token login's command is not made without its file.
  SshLogin unwritten{.user_name = "alice", .destination = {"db", std::nullopt}, .password = none,
                     .priv_key = none, .gateway_token = &token};
  EXPECT_THROW(build_ssh_command(unwritten), std::logic_error);
  // What the file cannot hold is refused before anything is written.
  const Secret bad_token(std::string_view("50%off"));
  unwritten.gateway_token = &bad_token;
  EXPECT_THROW(ssh_private_config(unwritten), Failure);
}

TEST(TokenLoginConfigTest, QuotesWhatSshWouldSplitAndRefusesWhatItWouldExpand) {
  struct {
    std::string user;
    std::string user_config;
    std::optional<std::string> text;  // nullopt: refused
  } cases[] = {
      {"token=T@CORP\\alice@web01", "/home/a b/.ssh/config",
       "User \"token=T@CORP\\\\alice@web01\"\nInclude \"/home/a b/.ssh/config\"\n"
       "Include /etc/ssh/ssh_config\n"},
      {"token=T@say \"hi\" #x", "/h/[x]*?/.ssh/config",
       "User \"token=T@say \\\"hi\\\" #x\"\nInclude \"/h/\\\\[x\\\\]\\\\*\\\\?/.ssh/config\"\n"
       "Include /etc/ssh/ssh_config\n"},
      {"token=T@50%off", "/h/.ssh/config", std::nullopt},
      {"token=T@${HOME}", "/h/.ssh/config", std::nullopt},
      {"token=T@a\nHost *", "/h/.ssh/config", std::nullopt},
      {"token=T@a", "/h/\n/.ssh/config", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    try {
      Secret text = token_login_config(Secret(std::string_view(c.user)), c.user_config);
      EXPECT_EQ(std::optional<std::string>(text.text()), c.text);
    } catch (const Failure& e) {
      EXPECT_EQ(std::nullopt, c.text) << e.what();
      EXPECT_EQ(std::string(e.what()).find("token=T"), std::string::npos) << e.what();
    }
  }
}

TEST(BuildSshCommandTest, DeliveredLoginWithoutCredentialIsFatal) {
  const std::optional<Secret> none;
  SshLogin login{.user_name = "root", .destination = {"web01", std::nullopt},
                 .delivers_credential = true, .password = none, .priv_key = none};
  EXPECT_EQ(fakes::fatal_message_of([&] { build_ssh_command(login); }),
            "account has no credentials!");
}

TEST(SshDestinationTest, GatewayAndPort) {
  struct {
    std::string target;
    std::string gateway;
    std::string destination;
    std::optional<std::string> port;
  } cases[] = {
      {"web01", "", "web01", std::nullopt},
      {"web01:2222", "gw.example", "web01@gw.example", "2222"},
      {"fe80::1", "", "fe80::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    SshDestination d = ssh_destination(c.target, c.gateway);
    EXPECT_EQ(d.host_and_gateway, c.destination);
    EXPECT_EQ(d.port, c.port);
  }
}

TEST(PinnableHostKeyTest, BothHalvesNonEmpty) {
  EXPECT_TRUE(pinnable_host_key("ssh-ed25519", "AAAA"));
  EXPECT_FALSE(pinnable_host_key("", "AAAA"));
  EXPECT_FALSE(pinnable_host_key("ssh-ed25519", ""));
  EXPECT_FALSE(pinnable_host_key(std::nullopt, "AAAA"));
  EXPECT_FALSE(pinnable_host_key("ssh-ed25519", std::nullopt));
}

// Each path reaches ssh as the file it names: `ssh -G` prints the file ssh
// will read (when ssh is installed).
TEST(UserKnownHostsOptionTest, PinnedFileOptionForSsh) {
  struct {
    std::string path;
    std::string option;
  } cases[] = {
      {"/home/a/.config/vexo/known_hosts.Ab12",
       "UserKnownHostsFile=\"/home/a/.config/vexo/known_hosts.Ab12\""},
      {"/home/100%/k", "UserKnownHostsFile=\"/home/100%%/k\""},
      {"/home/a b/.config/vexo/k", "UserKnownHostsFile=\"/home/a b/.config/vexo/k\""},
      {"/h/\"q\"/it's", "UserKnownHostsFile=\"/h/\\\"q\\\"/it's\""},
      {"/h/a\\b/#c=d", "UserKnownHostsFile=\"/h/a\\\\b/#c=d\""},
      {"/h/%d ~", "UserKnownHostsFile=\"/h/%%d ~\""},
  };
  const bool have_ssh = default_process_runner().can_run("/usr/bin/ssh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string option = user_known_hosts_option(c.path);
    EXPECT_EQ(option, c.option);
    if (!have_ssh) continue;
    std::string shown = default_process_runner().run_for_output(
        {"/usr/bin/ssh", "-G", "-F", "/dev/null", "-o", option, "u@h"}, current_environment());
    EXPECT_NE(shown.find("\nuserknownhostsfile " + c.path + "\n"), std::string::npos) << shown;
  }
  for (std::string bad : {"", "~/.config/vexo/k", "rel/k", "/h/line\nend", "/h/\x7f", "/h/\r",
                          "/h/a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(user_known_hosts_option(bad), Failure);
  }
}

TEST(SplitHostAndPortTest, Table) {
  struct {
    std::string name;
    std::string host;
    std::optional<std::string> port;
  } cases[] = {
      {"web01", "web01", std::nullopt},
      {"web01:2222", "web01", "2222"},
      {"web01:", "web01", std::nullopt},
      {"web01:ssh", "web01", "ssh"},
      {":22", "", "22"},
      {"fe80::1", "fe80::1", std::nullopt},
      {"a:b:c", "a:b:c", std::nullopt},
      {"CORP//web01:22", "CORP//web01", "22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [host, port] = split_host_and_port(c.name);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(KnownHostsHostTest, Table) {
  EXPECT_EQ(known_hosts_host("web01", std::nullopt), "web01");
  EXPECT_EQ(known_hosts_host("web01", "22"), "web01");
  EXPECT_EQ(known_hosts_host("web01", "2222"), "[web01]:2222");
  EXPECT_EQ(known_hosts_host("web01@gw", "2222"), "[web01@gw]:2222");
}

TEST(RefuseTest, OptionLikeAndUnsafeFields) {
  EXPECT_THROW(refuse_option_like("-x", "the login name"), Failure);
  EXPECT_NO_THROW(refuse_option_like("", "the login name"));
  EXPECT_NO_THROW(refuse_option_like("a-x", "the login name"));
  for (std::string bad : std::vector<std::string>{"", "a b", "a\tb", "a\nb", "a\rb",
                                                  std::string("a\0b", 3), "a\x7f"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_THROW(refuse_unsafe_field(bad, "key"), Failure);
  }
  EXPECT_NO_THROW(refuse_unsafe_field("[web01]:2222", "destination"));
  EXPECT_NO_THROW(refuse_unsafe_field("AAAA+/=", "key"));
}

// OpenSSH's rule for a user named on ssh's command line, name by name; each
// row is also put to the installed ssh, which must agree.
TEST(SshAcceptsRemoteUserTest, OpenSshsRuleForACommandLineUser) {
  struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"root", true},
      {"CORP\\alice", true},
      {"a b", true},
      {"a$b", true},
      {"${HOME}", false},
      {"a\\b", true},
      {"a@b", true},
      {"a-b", true},
      {"a -", false},
      {"a b-c", true},
      {"caf\xc3\xa9", true},
      {"50%off", true},
      {"", true},
      {"-oProxyCommand=x", false},
      {"a -b", false},
      {"a\t-b", false},
      {"a\\", false},
      {"$(id>/tmp/x)", false},
      {"`id`", false},
      {"a'b", false},
      {"a\"b", false},
      {"a;b", false},
      {"a&b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a(b", false},
      {"a)b", false},
      {"a{b", false},
      {"a}b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\x01", false},
      {std::string("a\0b", 3), false},
  };
  const bool have_ssh = access("/usr/bin/ssh", X_OK) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(ssh_accepts_remote_user(c.name), c.accepted);
    if (!have_ssh || c.name.empty() || c.name.find('\0') != std::string::npos) continue;
    // A configuration of its own, so that no Match of the user's runs.
    std::string output = default_process_runner().run_for_output(
        {"/usr/bin/ssh", "-F", "/dev/null", "-G", "-l", c.name, "host.invalid"}, {});
    EXPECT_EQ(output.find("remote username contains invalid characters") == std::string::npos,
              c.accepted)
        << output;
  }
}

TEST(RefuseUnsafeSshTest, UserPartsSshWouldRefuseNameTheirField) {
  const Secret token(std::string_view("T0KEN"));
  const Secret hostile_token(std::string_view("T0K;EN"));
  struct {
    std::string what;
    std::string user_name;
    SshDestination destination;
    const Secret* token;
    std::string refused;  // "" when accepted
  } cases[] = {
      {"ordinary", "root", {"web01", std::nullopt}, nullptr, ""},
      {"ordinary through a gateway, with the token", "CORP\\alice", {"web01@gw", "22"}, &token,
       ""},
      {"account name with a command", "$(id>/tmp/x)", {"web01", std::nullopt}, nullptr,
       "refusing the login name: "},
      {"account name, token login", "a`id`", {"web01@gw", std::nullopt}, &token,
       "refusing the login name: "},
      {"target name in the user part", "root", {"web`id`@gw", std::nullopt}, nullptr,
       "refusing the target name: "},
      {"target name ending in a backslash", "root", {"web\\@gw", std::nullopt}, &token,
       "refusing the target name: "},
      {"token", "root", {"web01@gw", std::nullopt}, &hostile_token,
       "refusing the gateway token: "},
      {"NUL in the destination", "root",
       {std::string("web01") + std::string(1, '\0') + "-oProxyCommand=x", std::nullopt}, nullptr,
       "refusing the destination: it holds a NUL byte"},
      {"NUL in the port", "root", {"web01", std::string("22\0x", 4)}, nullptr,
       "refusing the port: it holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      refuse_unsafe_ssh(c.user_name, c.destination, std::nullopt, "/p", c.token);
      EXPECT_EQ(c.refused, "");
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.refused.size()), c.refused) << e.what();
      EXPECT_NE(c.refused, "") << e.what();
      EXPECT_EQ(std::string(e.what()).find("T0K"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace gatehop
