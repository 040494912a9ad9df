#include "rdp/rdp_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/revealed.h"
#include "rdp/client_arguments.h"

namespace gatehop {
namespace {

using Args = std::vector<std::string>;

Secret login_name(std::string_view name) { return Secret(name); }

const std::string kOptions = "True, true, 1, False, false, 0";

// The config text, or none at all.
Args base(const std::optional<std::string>& config_text, const std::string& target = "srv") {
  std::optional<IniConfig> config;
  if (config_text) config = parse_ini(*config_text);
  return rdp_command_base(config ? &*config : nullptr, target, "/home/u");
}

TEST(RdpCommandBaseTest, CommandLines) {
  struct {
    std::string what;
    std::optional<std::string> config;
    Args expected;
  } cases[] = {
      {"no configuration", std::nullopt, {"/usr/bin/xfreerdp", "/f", "/v:srv"}},
      {"no RDP CLIENT section",
       "[OTHER]\nLD_LIBRARY_PATH=/x\n",
       {"/usr/bin/xfreerdp", "/f", "/v:srv"}},
      {"section name in lower case is another section",
       "[rdp client]\nbogus = 1\n",
       {"/usr/bin/xfreerdp", "/f", "/v:srv"}},
      {"empty section: no /f", "[RDP CLIENT]\n", {"/usr/bin/xfreerdp", "/v:srv"}},
      {"Fullpath only",
       "[RDP CLIENT]\nFULLPATH = /opt/freerdp/bin/xfreerdp3\n",
       {"/opt/freerdp/bin/xfreerdp3", "/v:srv"}},
      {"options in the file's order",
       "[RDP CLIENT]\nprinter redirect = true\nfullscreen = 1\n",
       {"/usr/bin/xfreerdp", "/v:srv", "/printer", "/f"}},
      {"every option on",
       "[RDP CLIENT]\nfullscreen = True\nresolution = 1920x1080=1\ndynamic resolution = true\n"
       "clipboard redirect = 1\nprinter redirect = True\nauto reconnect = true\n"
       "home directory mount = 1\nFullpath = /opt/x\n",
       {"/opt/x", "/v:srv", "/f", "/size:1920x1080", "/dynamic-resolution", "/clipboard",
        "/printer", "+auto-reconnect", "/auto-reconnect-max-retries:5", "/drive:shared,/home/u"}},
      {"every option off",
       "[RDP CLIENT]\nfullscreen = False\nresolution = 1920x1080=0\ndynamic resolution = false\n"
       "clipboard redirect = 0\nprinter redirect = False\nauto reconnect = false\n"
       "home directory mount = 0\n",
       {"/usr/bin/xfreerdp", "/v:srv"}},
      {"size not looked at when the flag is off",
       "[RDP CLIENT]\nresolution = big=false\n",
       {"/usr/bin/xfreerdp", "/v:srv"}},
      {"keys in any letter case",
       "[RDP CLIENT]\nAuto Reconnect = 1\n",
       {"/usr/bin/xfreerdp", "/v:srv", "+auto-reconnect", "/auto-reconnect-max-retries:5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base(c.config), c.expected);
  }
  EXPECT_EQ(base(std::nullopt, "srv:3390"), (Args{"/usr/bin/xfreerdp", "/f", "/v:srv:3390"}));
}

TEST(RdpCommandBaseTest, InvalidOptions) {
  struct {
    std::string config;
    std::optional<std::string> message;  // nullopt: any text
  } cases[] = {
      {"[RDP CLIENT]\nfullscreen = yes\n", "Invalid fullscreen! Valid options are " + kOptions},
      {"[RDP CLIENT]\nfullscreen = TRUE\n", "Invalid fullscreen! Valid options are " + kOptions},
      {"[RDP CLIENT]\nfullscreen =\n", "Invalid fullscreen! Valid options are " + kOptions},
      {"[RDP CLIENT]\nclipboard redirect = true#on\n",
       "Invalid clipboard redirect! Valid options are " + kOptions},
      {"[RDP CLIENT]\nhome directory mount = on\n",
       "Invalid home directory mount! Valid options are " + kOptions},
      {"[RDP CLIENT]\nresolution = 1920x1080x2=1\n", "Invalid resolution!"},
      {"[RDP CLIENT]\nresolution = 1920=true\n", "Invalid resolution!"},
      {"[RDP CLIENT]\nresolution = 1920x1080=no\n",
       "Invalid resolution! Valid options are " + kOptions},
      {"[RDP CLIENT]\nresolution = 1920x1080\n", std::nullopt},
      {"[RDP CLIENT]\nresolution = 1920x1080=1=1\n", std::nullopt},
      {"[RDP CLIENT]\nFoo = 1\n", "Invalid parameter foo!"},
      {"[RDP CLIENT]\nfullscreen = 1\nFoo Bar = 1\n", "Invalid parameter foo bar!"},
      {"[RDP CLIENT]\nFullpath = /opt/x\nsize = 1\n", "Invalid parameter size!"},
      // The first failure in file order wins.
      {"[RDP CLIENT]\nfullscreen = yes\nfoo = 1\n",
       "Invalid fullscreen! Valid options are " + kOptions},
      {"[RDP CLIENT]\nfoo = 1\nfullscreen = yes\n", "Invalid parameter foo!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    try {
      base(c.config);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      if (c.message) {
        EXPECT_EQ(e.what(), *c.message);
      }
    }
  }
}

TEST(BuildRdpCommandTest, LoginGatewayAndDomainAfterTheBase) {
  struct {
    std::string what;
    RdpLogin login;
    Args command;
  } cases[] = {
      {"login only", {.command_base = {"xfreerdp", "/v:srv"}, .user_name = login_name("alice")},
       {"xfreerdp", "/v:srv", "/u:alice"}},
      {"domain",
       {.command_base = {"xfreerdp", "/v:CORP//srv"}, .user_name = login_name("alice"), .domain = "CORP"},
       {"xfreerdp", "/v:CORP//srv", "/u:alice", "/d:CORP"}},
      {"gateway, FreeRDP 2 or unknown",
       {.command_base = {"xfreerdp", "/v:srv"}, .user_name = login_name("alice"), .domain = "CORP",
        .gateway = "gw"},
       {"xfreerdp", "/v:srv", "/u:alice", "/g:gw", "/d:CORP"}},
      {"gateway, FreeRDP 3",
       {.command_base = {"xfreerdp3", "/v:srv"}, .user_name = login_name("alice"), .gateway = "gw",
        .client_major_version = 3},
       {"xfreerdp3", "/v:srv", "/u:alice", "/gateway:g:gw"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientCommand rdp = build_rdp_command(std::move(c.login));
    EXPECT_EQ(rdp.command, c.command);
    EXPECT_TRUE(rdp.params.empty());
    EXPECT_TRUE(rdp.env.empty());
    EXPECT_EQ(rdp.typed_password, std::nullopt);
  }
}

// A login name holding the gateway token stays off FreeRDP 3's command line:
// the client reads its arguments from its environment, one a line, as they
// would have been on the command line.
TEST(BuildRdpCommandTest, TokenLoginOffFreeRdp3sCommandLine) {
  // As the login command hands it over, each backslash doubled; started
  // directly, the client gets it undone.
  const std::string name = "token~T0k3n%CORP\\\\alice";
  const std::string as_read = "token~T0k3n%CORP\\alice";
  auto token_login = [&] {
    return RdpLogin{.command_base = {"/usr/bin/xfreerdp3", "/v:srv 1", "/f"},
                    .user_name = login_name(name),
                    .domain = "CORP",
                    .gateway = "gw.example:443",
                    .user_name_holds_token = true,
                    .client_major_version = 3};
  };
  ClientCommand rdp = build_rdp_command(token_login());
  EXPECT_EQ(rdp.command, (Args{"/usr/bin/xfreerdp3", "/args-from:env:GATEHOP_RDP_ARGUMENTS"}));
  EXPECT_EQ(fakes::revealed(rdp.env), (Environment{{"GATEHOP_RDP_ARGUMENTS",
                                   "/v:srv 1\n/f\n/u:" + as_read +
                                       "\n/gateway:g:gw.example:443\n/d:CORP\n"}}));

  // FreeRDP 2 and a client of unknown version get the name from a
  // connection file, their first argument.
  for (std::optional<int> version : {std::optional<int>(2), std::optional<int>()}) {
    RdpLogin login = token_login();
    login.client_major_version = version;
    login.command_base = {"/usr/bin/xfreerdp", "/v:srv"};
    login.connection_file = "/home/u/.config/vexo/login.abc123.rdp";
    ClientCommand rdp2 = build_rdp_command(std::move(login));
    EXPECT_EQ(rdp2.command, (Args{"/usr/bin/xfreerdp", "/home/u/.config/vexo/login.abc123.rdp",
                                  "/v:srv", "/g:gw.example:443", "/d:CORP"}));
    EXPECT_TRUE(rdp2.env.empty());
  }
  EXPECT_EQ(rdp_connection_file_text(login_name("token~T%CORP\\alice")),
            "username:s:token~T%CORP\\alice\r\n");
  for (std::string bad : {"a\nb", "a\r", "\n"}) {
    EXPECT_THROW(rdp_connection_file_text(login_name(bad)), Failure);
  }
  // A name without the token keeps FreeRDP 3's usual command line.
  EXPECT_EQ(build_rdp_command({.command_base = {"xfreerdp3", "/v:srv"}, .user_name = login_name("alice"),
                               .client_major_version = 3})
                .command,
            (Args{"xfreerdp3", "/v:srv", "/u:alice"}));
}

TEST(BuildRdpCommandTest, ArgumentWithALineEndIsRefusedForTheEnvironment) {
  // On a line of its own, "/gateway:..." would be an argument of its own.
  for (std::string name : {"alice\n/gateway:g:evil", "\n", "token~T%a\n"}) {
    RdpLogin login{.command_base = {"xfreerdp3", "/v:srv"},
                   .user_name = login_name(name),
                   .user_name_holds_token = true,
                   .client_major_version = 3};
    EXPECT_THROW(build_rdp_command(std::move(login)), Failure);
  }
}

// A NUL would end the value where the client reads it as a C string: in
// FreeRDP 3's argument variable, the gateway and the domain after it would be
// dropped and the token login sent straight to the target.
TEST(BuildRdpCommandTest, ANulInAnyValueIsRefusedForArgvEnvironmentAndFile) {
  const std::string nul("\0", 1);
  struct {
    std::string what;
    RdpLogin login;
  } cases[] = {
      {"login name, FreeRDP 3's variable",
       {.command_base = {"xfreerdp3", "/v:srv"}, .user_name = login_name("token~T%a" + nul + "b"),
        .domain = "CORP", .gateway = "gw:443", .user_name_holds_token = true,
        .client_major_version = 3}},
      {"target name, FreeRDP 3's variable",
       {.command_base = {"xfreerdp3", "/v:srv" + nul + "x"}, .user_name = login_name("token~T%a"),
        .domain = "CORP", .gateway = "gw:443", .user_name_holds_token = true,
        .client_major_version = 3}},
      {"domain, FreeRDP 3's variable",
       {.command_base = {"xfreerdp3", "/v:srv"}, .user_name = login_name("token~T%a"),
        .domain = "CO" + nul + "RP", .user_name_holds_token = true, .client_major_version = 3}},
      {"login name, argv", {.command_base = {"xfreerdp", "/v:srv"}, .user_name = login_name("a" + nul + "b")}},
      {"target name, argv",
       {.command_base = {"xfreerdp", "/v:srv" + nul + "x"}, .user_name = login_name("alice")}},
      {"domain, argv",
       {.command_base = {"xfreerdp", "/v:srv"}, .user_name = login_name("alice"), .domain = "C" + nul}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      build_rdp_command(std::move(c.login));
      ADD_FAILURE() << "not refused";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("token~"), std::string::npos) << e.what();
    }
  }
  // FreeRDP 2's connection file.
  EXPECT_THROW(rdp_connection_file_text(login_name("token~T%a" + nul + "b")), Failure);
  // And the environment of the variable itself, as line ends already are.
  std::vector<Secret> arguments;
  arguments.emplace_back("/u:a" + nul);
  SecretEnvironment env;
  EXPECT_THROW(arguments_in_environment("xfreerdp3", arguments, env), Failure);
  arguments.clear();
  arguments.emplace_back(std::string_view("/u:a\nb"));
  EXPECT_THROW(arguments_in_environment("xfreerdp3", arguments, env), Failure);
}

TEST(BuildRdpCommandTest, PasswordIsTypedNeverAnArgument) {
  ClientCommand rdp = build_rdp_command(
      {.command_base = {"xfreerdp", "/v:srv"}, .user_name = login_name("alice"),
       .password = Secret(std::string_view("s3cret"))});
  EXPECT_EQ(rdp.typed_password, "s3cret");
  for (const auto& arg : rdp.command) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
}

// The login name holds its backslashes doubled for the typed-password path,
// which splits the command line again; a client started directly (no
// password to type) gets them undone the same way.
TEST(BuildRdpCommandTest, DoubledBackslashesUndoneWithoutATypedPassword) {
  struct {
    std::string user_name;
    std::optional<std::string> password;
    std::string argument;
  } cases[] = {
      {"DOM\\\\alice", std::nullopt, "/u:DOM\\alice"},
      {"DOM\\\\alice", "", "/u:DOM\\alice"},
      {"token~T%.\\\\alice", std::nullopt, "/u:token~T%.\\alice"},
      {"alice", std::nullopt, "/u:alice"},
      {"DOM\\\\alice", "pw", "/u:DOM\\alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_name + (c.password ? " typed" : ""));
    std::optional<Secret> password;
    if (c.password) password.emplace(*c.password);
    ClientCommand rdp = build_rdp_command({.command_base = {"xfreerdp3", "/v:srv"},
                                           .user_name = login_name(c.user_name),
                                           .password = std::move(password)});
    EXPECT_EQ(rdp.command, (Args{"xfreerdp3", "/v:srv", c.argument}));
  }
}

// A client whose password is typed starts with the arguments decided here:
// each with one backslash of two taken out, FreeRDP 3's in its environment
// for a token login, and the domain its prompt gets.
TEST(BuildRdpCommandTest, ATypedPasswordClientsArgumentsAreDecidedHere) {
  ClientCommand rdp = build_rdp_command(
      {.command_base = {"/usr/bin/xfreerdp3", "/v:srv", "/drive:shared,/home/a\\\\b"},
       .user_name = login_name("token~T%DOM\\\\alice"),
       .domain = "CO\\\\RP",
       .user_name_holds_token = true,
       .client_major_version = 3,
       .password = Secret(std::string_view("pw"))});
  EXPECT_EQ(rdp.command, (Args{"/usr/bin/xfreerdp3", "/args-from:env:GATEHOP_RDP_ARGUMENTS"}));
  EXPECT_EQ(fakes::revealed(rdp.env),
            (Environment{{"GATEHOP_RDP_ARGUMENTS",
                          "/v:srv\n/drive:shared,/home/a\\b\n/u:token~T%DOM\\alice\n/d:CO\\RP\n"}}));
  EXPECT_EQ(rdp.typed_domain, "CO\\RP");
  EXPECT_EQ(rdp.unset_env, (Args{"FREERDP_ASKPASS"}));

  ClientCommand direct = build_rdp_command(
      {.command_base = {"/usr/bin/xfreerdp", "/v:srv"}, .user_name = login_name("alice"), .domain = "CORP"});
  EXPECT_EQ(direct.typed_domain, "");
  EXPECT_TRUE(direct.unset_env.empty());
}

TEST(RdpDomainTest, Table) {
  EXPECT_EQ(rdp_domain("srv"), "");
  EXPECT_EQ(rdp_domain("CORP//srv"), "CORP");
  EXPECT_EQ(rdp_domain("//srv"), "");
  EXPECT_THROW(rdp_domain("A//B//srv"), Failure);
}

TEST(LibraryPathTest, ConfigurationReplacesTheLaunchersOwn) {
  IniConfig with = parse_ini("[OTHER]\nLD_LIBRARY_PATH = /opt/freerdp/lib\n");
  IniConfig without = parse_ini("[OTHER]\n");
  Environment own = {{"LD_LIBRARY_PATH", "/launcher/lib"}, {"HOME", "/home/u"}};
  EXPECT_EQ(with_library_path(own, rdp_library_path(&with)),
            (Environment{{"LD_LIBRARY_PATH", "/opt/freerdp/lib"}, {"HOME", "/home/u"}}));
  EXPECT_EQ(with_library_path(own, rdp_library_path(&without)),
            (Environment{{"HOME", "/home/u"}}));
  EXPECT_EQ(with_library_path(own, rdp_library_path(nullptr)), (Environment{{"HOME", "/home/u"}}));
}

}  // namespace
}  // namespace gatehop
