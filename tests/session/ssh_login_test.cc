// SSH logins driven through the login command, from the link to the
// ssh command line, the agent and the pinned file.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/login_world.h"
#include "fakes/revealed.h"
#include "fakes/ssh_test_key.h"
#include "ssh/ssh_builder.h"

namespace gatehop {
namespace {

using fakes::kOpaqueLink;
using fakes::LoginWorld;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// "PIN" stands for the absolute path of the run's own pinned file.
const Args kHostKeyOptions = {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=PIN",
                              "-o", "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none"};
// A password is tried before any key of the user's agent.
const Args kPasswordFirst = {"-o", "PreferredAuthentications=password,keyboard-interactive"};

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Args argv_of(const LinuxCommand& command) {
  return command.shell_command() + command.shell_params();
}

// The argument vector with the pinned file's path replaced by "PIN", the
// private configuration's by "CONFIG".
Args golden_argv_of(const LinuxCommand& command) {
  Args argv = argv_of(command);
  for (auto& arg : argv) {
    if (arg == "UserKnownHostsFile=\"" + command.pin_path() + "\"") arg = "UserKnownHostsFile=PIN";
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i - 1] == "-F") argv[i] = "CONFIG";
  }
  return argv;
}

// What the run's pinned file holds; "" when the run pinned nothing, in which
// case no file of that name exists in the folder either.
std::string pinned_text(const LoginWorld& w, const LinuxCommand& command) {
  if (command.pin_path().empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(w.config_dir(), ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("known_hosts")) << entry.path();
    }
    return "";
  }
  EXPECT_EQ(std::filesystem::path(command.pin_path()).parent_path(), w.config_dir());
  return fakes::read_file(command.pin_path());
}

void use_key(LoginWorld& w, const std::string& key = "KEY") {
  w.checkout = {{"result", {{"private key", key}}}};
}
void use_gateway(LoginWorld& w, Json extra = Json::object()) {
  w.settings = {{"USE_BRELT", "yes"}, {"SSH_THROUGH_GATEWAY", "gw.example"}, {"USE_TOKEN", true}};
  w.settings.update(extra);
}
void host_key(LoginWorld& w) {
  w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAAC3"}}};
}

// The whole argument vector, and what reached the environment, the agent
// and the pinned host-key file.
TEST(SshLoginTest, GoldenCommandLines) {
  struct {
    std::string what;
    std::function<void(LoginWorld&)> setup;
    std::string link;
    Args argv;
    Env env;
    std::optional<std::string> agent_input;  // what ssh-add read
    std::string known_hosts;                 // "" when no file is written
  } cases[] = {
      {"password",
       [](LoginWorld&) {},
       fakes::kAccountLink,
       Args{"/usr/bin/sshpass", "-e", "ssh", "root@web01"} + kPasswordFirst,
       {{"SSHPASS", "s3cret"}},
       std::nullopt,
       ""},
      {"private key gets one line end",
       [](LoginWorld& w) { use_key(w); },
       fakes::kAccountLink,
       {"ssh", "root@web01", "-o", "PasswordAuthentication=no"},
       {},
       "KEY\n",
       ""},
      {"private key already ending in a line end",
       [](LoginWorld& w) { use_key(w, "-----BEGIN-----\nKEY\n-----END-----\n"); },
       fakes::kAccountLink,
       {"ssh", "root@web01", "-o", "PasswordAuthentication=no"},
       {},
       "-----BEGIN-----\nKEY\n-----END-----\n",
       ""},
      {"credentials through the gateway: no token form",
       [](LoginWorld& w) { use_gateway(w); },
       fakes::kAccountLink,
       Args{"/usr/bin/sshpass", "-e", "ssh", "root@web01@gw.example"} + kPasswordFirst,
       {{"SSHPASS", "s3cret"}},
       std::nullopt,
       ""},
      {"gateway authentication: token form",
       [](LoginWorld& w) {
         use_gateway(w, {{"SSH_GATEWAY_AUTH_ENABLED", true}});
       },
       fakes::kAccountLink,
       {"ssh", "-F", "CONFIG", "gw.example"},
       {},
       std::nullopt,
       ""},
      {"no transparent credentials: token form",
       [](LoginWorld& w) { use_gateway(w); },
       kOpaqueLink,
       {"ssh", "-F", "CONFIG", "gw.example"},
       {},
       std::nullopt,
       ""},
      {"target's use_brelt yes: token form",
       [](LoginWorld& w) {
         use_gateway(w);
         w.settings["USE_BRELT"] = "on target";
         w.target["use_brelt"] = "yes";
       },
       fakes::kAccountLink,
       {"ssh", "-F", "CONFIG", "gw.example"},
       {},
       std::nullopt,
       ""},
      {"no credential, no token",
       [](LoginWorld&) {},
       kOpaqueLink,
       {"ssh", "root@web01"},
       {},
       std::nullopt,
       ""},
      {"gateway without token",
       [](LoginWorld& w) {
         use_gateway(w, {{"USE_TOKEN", false}});
       },
       kOpaqueLink,
       {"ssh", "root@web01@gw.example"},
       {},
       std::nullopt,
       ""},
      {"port after the sshpass prefix",
       [](LoginWorld& w) { w.target["name"] = "web01:2222"; },
       fakes::kAccountLink,
       Args{"/usr/bin/sshpass", "-e", "ssh", "-p", "2222", "root@web01"} + kPasswordFirst,
       {{"SSHPASS", "s3cret"}},
       std::nullopt,
       ""},
      {"port with a key",
       [](LoginWorld& w) {
         use_key(w);
         w.target["name"] = "web01:2222";
       },
       fakes::kAccountLink,
       {"ssh", "-p", "2222", "root@web01", "-o", "PasswordAuthentication=no"},
       {},
       "KEY\n",
       ""},
      {"port that is not a number",
       [](LoginWorld& w) { w.target["name"] = "web01:ssh"; },
       kOpaqueLink,
       {"ssh", "-p", "ssh", "root@web01"},
       {},
       std::nullopt,
       ""},
      {"empty port",
       [](LoginWorld& w) { w.target["name"] = "web01:"; },
       kOpaqueLink,
       {"ssh", "root@web01"},
       {},
       std::nullopt,
       ""},
      {"IPv6 address",
       [](LoginWorld& w) { w.target["name"] = "fe80::1"; },
       kOpaqueLink,
       {"ssh", "root@fe80::1"},
       {},
       std::nullopt,
       ""},
      {"host key with a key: options after PasswordAuthentication=no",
       [](LoginWorld& w) {
         use_key(w);
         host_key(w);
       },
       fakes::kAccountLink,
       Args{"ssh", "root@web01", "-o", "PasswordAuthentication=no"} + kHostKeyOptions,
       {},
       "KEY\n",
       "web01 ssh-ed25519 AAAAC3\n"},
      {"host key on another port",
       [](LoginWorld& w) {
         host_key(w);
         w.target["name"] = "web01:2222";
       },
       kOpaqueLink,
       Args{"ssh", "-p", "2222", "root@web01"} + kHostKeyOptions,
       {},
       std::nullopt,
       "[web01]:2222 ssh-ed25519 AAAAC3\n"},
      {"host key on port 22",
       [](LoginWorld& w) {
         host_key(w);
         w.target["name"] = "web01:22";
       },
       kOpaqueLink,
       Args{"ssh", "-p", "22", "root@web01"} + kHostKeyOptions,
       {},
       std::nullopt,
       "web01 ssh-ed25519 AAAAC3\n"},
      {"host key through the gateway",
       [](LoginWorld& w) {
         host_key(w);
         use_gateway(w);
       },
       fakes::kAccountLink,
       Args{"/usr/bin/sshpass", "-e", "ssh", "root@web01@gw.example"} + kPasswordFirst +
           kHostKeyOptions,
       {{"SSHPASS", "s3cret"}},
       std::nullopt,
       "web01@gw.example ssh-ed25519 AAAAC3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    c.setup(w);
    auto command = w.prepare(c.link);
    command->build();
    EXPECT_EQ(golden_argv_of(*command), c.argv);
    EXPECT_EQ(fakes::revealed(command->shell_command_env()), c.env);
    if (c.agent_input) {
      ASSERT_EQ(w.runner.input_runs.size(), 1u);
      EXPECT_EQ(w.runner.input_runs[0].argv, (Args{"ssh-add", "-t", "10", "-"}));
      EXPECT_EQ(w.runner.input_runs[0].input, *c.agent_input);
    } else {
      EXPECT_TRUE(w.runner.input_runs.empty());
    }
    EXPECT_EQ(pinned_text(w, *command), c.known_hosts);
  }
}

// Whichever way the choice goes, the host key comes from the target's data.
TEST(SshLoginTest, HostKeyChoice) {
  struct {
    std::string what;
    Json one_click_name;
    Json target_data;  // null: the target has none
    std::string known_hosts;
  } cases[] = {
      {"host key", nullptr, {{"host_key", {"ssh-rsa", "HK"}}}, "web01 ssh-rsa HK\n"},
      {"one-click key preferred for a one-click target",
       "oc",
       {{"host_key", {"ssh-rsa", "HK"}}, {"one_click_host_key", {"ssh-ed25519", "OCK"}}},
       "oc ssh-ed25519 OCK\n"},
      {"one-click target without its own key",
       "oc",
       {{"host_key", {"ssh-rsa", "HK"}}},
       "oc ssh-rsa HK\n"},
      {"one-click key ignored without one-click name",
       "",
       {{"one_click_host_key", {"ssh-ed25519", "OCK"}}},
       ""},
      {"empty key type", nullptr, {{"host_key", {"", "HK"}}}, ""},
      {"null pair members", nullptr, {{"host_key", {nullptr, nullptr}}}, ""},
      {"no target data", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    if (!c.one_click_name.is_null()) w.target["one_click_name"] = c.one_click_name;
    if (!c.target_data.is_null()) w.target["target_data"] = c.target_data;
    auto command = w.prepare(kOpaqueLink);
    command->build();
    bool pinned = !c.known_hosts.empty();
    EXPECT_EQ(pinned_text(w, *command), c.known_hosts);
    auto& params = command->shell_params();
    EXPECT_EQ(params.size() > 1 && params[1] == "-o", pinned);
  }
}

// Refused while preparing, before the checkout: nothing is checked out,
// nothing reaches the agent, no file is pinned.
TEST(SshLoginTest, RefusesWhatSshOrTheFileWouldMisread) {
  auto named = [](std::string name) {
    return [name](LoginWorld& w) {
      w.target["name"] = name;
      host_key(w);
    };
  };
  struct {
    std::string what;
    std::function<void(LoginWorld&)> setup;
  } cases[] = {
      {"login name like an option", [](LoginWorld& w) { w.account["name"] = "-oProxyCommand=x"; }},
      {"destination like an option", [](LoginWorld& w) { w.target["name"] = "-oProxyCommand=x"; }},
      // What ssh refuses on its command line, refused for a configuration
      // file too: the user's "%r" in ProxyCommand or Match exec would run it.
      {"account name with a command", [](LoginWorld& w) { w.account["name"] = "$(id>/tmp/x)"; }},
      {"account name with a command, token login",
       [](LoginWorld& w) {
         use_gateway(w, {{"SSH_GATEWAY_AUTH_ENABLED", true}});
         w.account["name"] = "a;id";
       }},
      {"target name with backticks, through the gateway",
       [](LoginWorld& w) {
         use_gateway(w, {{"SSH_GATEWAY_AUTH_ENABLED", true}});
         w.target["name"] = "web`id`";
       }},
      {"target name with a NUL", [](LoginWorld& w) { w.target["name"] = std::string("web01\0x", 7); }},
      {"host key pair not a pair",
       [](LoginWorld& w) {
         w.target["target_data"] = {{"host_key", {"a"}}};
       }},
      {"key with a space",
       [](LoginWorld& w) {
         w.target["target_data"] = {{"host_key", {"ssh-rsa", "AA BB"}}};
       }},
      {"key type with a line end",
       [](LoginWorld& w) {
         w.target["target_data"] = {{"host_key", {"ssh-rsa\nevil", "AA"}}};
       }},
      {"wildcard host", named("*")},
      {"wildcard in a name", named("web?1")},
      {"host list", named("web01,evil")},
      {"negation", named("!web01")},
      {"hashed-name marker", named("|1|abc")},
      {"brackets of its own", named("[web01]")},
      {"pattern in the port", named("web01:2*")},
      {"home whose path no quoting carries to ssh",
       [](LoginWorld& w) {
         setenv("HOME", (w.home.str() + "/line\nend").c_str(), 1);  // restored by w
         host_key(w);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    c.setup(w);
    EXPECT_THROW(w.prepare(), Failure);
    EXPECT_TRUE(w.http.requests_for("POST", fakes::kCheckoutPath).empty());
    EXPECT_TRUE(w.runner.input_runs.empty());
    EXPECT_FALSE(std::filesystem::exists(w.config_dir()));
  }
}

// ssh reads the pinned file's path quoted, so a home with a space in it
// pins like any other.
TEST(SshLoginTest, HomeWithASpacePinsAsUsual) {
  LoginWorld w;
  const std::string home = w.home.str() + "/with space";
  setenv("HOME", home.c_str(), 1);  // restored by w
  w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAA"}}};
  auto command = w.prepare(kOpaqueLink);
  command->build();
  EXPECT_EQ(std::filesystem::path(command->pin_path()).parent_path(), home + "/.config/vexo");
  EXPECT_EQ(golden_argv_of(*command), (Args{"ssh", "root@web01"} + kHostKeyOptions));
  EXPECT_EQ(fakes::read_file(command->pin_path()), "web01 ssh-ed25519 AAAA\n");
}

TEST(SshLoginTest, SecondBuildAfterSwitchingCredential) {
  LoginWorld w;
  w.checkout = {{"result", {{"password", "pw"}, {"private key", "KEY"}}}};
  auto command = w.prepare();

  command->build();
  EXPECT_EQ(argv_of(*command), (Args{"ssh", "root@web01", "-o", "PasswordAuthentication=no"}));
  EXPECT_TRUE(command->shell_command_env().empty());

  ASSERT_TRUE(command->change_login_credential());
  command->build();
  EXPECT_EQ(argv_of(*command),
            (Args{"/usr/bin/sshpass", "-e", "ssh", "root@web01"} + kPasswordFirst));
  EXPECT_EQ(fakes::revealed(command->shell_command_env()), (Env{{"SSHPASS", "pw"}}));
  EXPECT_EQ(w.runner.input_runs.size(), 1u);

  ASSERT_TRUE(command->change_login_credential());
  command->build();
  EXPECT_EQ(argv_of(*command), (Args{"ssh", "root@web01", "-o", "PasswordAuthentication=no"}));
  EXPECT_TRUE(command->shell_command_env().empty());
  ASSERT_EQ(w.runner.input_runs.size(), 2u);
  // The line end added the first time is not added again.
  EXPECT_EQ(w.runner.input_runs[1].input, "KEY\n");
}

// What ssh-add says goes to standard error only when it failed: "Identity
// added" and the key's lifetime stay out of the user's terminal.
TEST(SshLoginTest, SshAddSpeaksOnlyWhenItFails) {
  for (int status : {0, 1}) {
    LoginWorld w;
    w.checkout = {{"result", {{"private key", "KEY"}}}};
    w.runner.helper_result = {status, status ? "Error loading key \"(stdin)\": invalid format\n"
                                             : "Identity added: (stdin) (vault key)\n"};
    auto command = w.prepare();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    command->build();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              status ? "Error loading key \"(stdin)\": invalid format\n" : "");
  }
}

// The token login lives in a private configuration file of the run, not in
// argv, and goes with the run's clean-up like the pinned file.
TEST(SshLoginTest, TokenLoginInAPrivateConfigurationUntilRelease) {
  LoginWorld w;
  use_gateway(w, {{"SSH_GATEWAY_AUTH_ENABLED", true}});
  auto command = w.prepare();
  command->build();
  Args argv = argv_of(*command);
  ASSERT_EQ(argv.size(), 4u);
  const std::filesystem::path config = argv[2];
  EXPECT_EQ(config.parent_path(), w.config_dir());
  EXPECT_TRUE(config.filename().string().starts_with("ssh_config."));
  EXPECT_EQ(std::filesystem::status(config).permissions(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(fakes::read_file(config),
            "User \"token=T@root@web01\"\nInclude \"" + std::string(account->pw_dir) +
                "/.ssh/config\"\nInclude /etc/ssh/ssh_config\n");
  for (const auto& arg : argv) EXPECT_EQ(arg.find("token="), std::string::npos) << arg;

  command->release();
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST(SshLoginTest, PrivateConfigurationRefusedInAFolderOthersMayWrite) {
  LoginWorld w;
  use_gateway(w, {{"SSH_GATEWAY_AUTH_ENABLED", true}});
  std::filesystem::create_directories(w.config_dir());
  std::filesystem::permissions(w.config_dir(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  // Refused before any request, with the other per-user files.
  auto refusal = fakes::fatal_message_of([&] { w.prepare(); });
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find(w.config_dir().string() + " can be written by other users"),
            std::string::npos)
      << *refusal;
  EXPECT_TRUE(w.http.requests.empty());
}

// The key's public half, from ssh-keygen, in a file of the run: ssh offers
// that key alone, whatever else the agent holds.
TEST(SshLoginTest, KeyOfferedAloneThroughItsPublicHalf) {
  // An OpenSSH-format key carries its public half; a PEM key is asked of
  // ssh-keygen; anything else is offered through the agent as it stands.
  const std::string& openssh_key = fakes::kEd25519Key;
  const std::string pem_key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
  struct {
    std::string what;
    std::string key;
    std::string keygen_output;
    bool keygen_runs;
    std::string identity;  // the public key file's content, "" for none
  } cases[] = {
      {"OpenSSH key", openssh_key, "", false,
       fakes::kEd25519PublicLine + "\n"},
      {"PEM key, read by ssh-keygen", pem_key, "ssh-rsa AAAAB3 comment\n", true,
       "ssh-rsa AAAAB3 comment\n"},
      {"PEM key ssh-keygen cannot read", pem_key, "", true, ""},
      {"PEM key, ssh-keygen says one word", pem_key, "ssh-rsa\n", true, ""},
      {"no key format at all", "KEY", "ssh-rsa AAAAB3\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    use_key(w, c.key);
    w.runner.input_output = c.keygen_output;
    auto command = w.prepare();
    command->build();
    if (c.keygen_runs) {
      ASSERT_EQ(w.runner.input_output_runs.size(), 1u);
      EXPECT_EQ(w.runner.input_output_runs[0].argv,
                (Args{"ssh-keygen", "-y", "-f", "/dev/stdin"}));
      EXPECT_EQ(w.runner.input_output_runs[0].input, c.key);
    } else {
      EXPECT_TRUE(w.runner.input_output_runs.empty());
    }
    Args argv = argv_of(*command);
    Args expected = {"ssh", "root@web01", "-o", "PasswordAuthentication=no"};
    std::filesystem::path identity;
    if (!c.identity.empty()) {
      ASSERT_EQ(argv.size(), 8u);
      ASSERT_TRUE(argv[7].starts_with("IdentityFile=\"")) << argv[7];
      identity = argv[7].substr(14, argv[7].size() - 15);
      EXPECT_EQ(identity.parent_path(), w.config_dir());
      EXPECT_EQ(fakes::read_file(identity), c.identity);
      expected = expected + Args{"-o", "IdentitiesOnly=yes", "-o", argv[7]};
    }
    EXPECT_EQ(argv, expected);
    command->release();
    if (!c.identity.empty()) {
      EXPECT_FALSE(std::filesystem::exists(identity));
    }
  }
}

TEST(SshLoginTest, PasswordNeverInTheArguments) {
  LoginWorld w;
  auto command = w.prepare();
  command->build();
  for (const auto& arg : argv_of(*command)) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
}

}  // namespace
}  // namespace gatehop
