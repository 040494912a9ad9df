// The plan of a login from its records and configuration: no vault, no
// process, no file is needed to tell what a click will run.
#include "session/login_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"

namespace gatehop {
namespace {

using Args = std::vector<std::string>;

const Json kUser = {{"username", "alice"},
                    {"provider", "ad"},
                    {"domain", "CORP"},
                    {"upn", "alice@corp.example"}};

// Keys in extra replace the defaults one by one at the top level, so {{"name", "web01:2222"}}
// changes the name and keeps the type linux. A nested value such as target_data is given whole.
Json linux_target(Json extra = Json::object()) {
  Json target = {{"name", "web01"}, {"target_type", "linux"}};
  target.update(extra);
  return target;
}

// The target type picks the protocol: these records plan as Protocol::rdp, those of linux_target
// as Protocol::ssh.
Json windows_target(Json extra = Json::object()) {
  Json target = {{"name", "srv"}, {"target_type", "windows"}};
  target.update(extra);
  return target;
}

// The input of one planned login. The defaults describe an ordinary one: account root on web01, no
// gateway, no configuration, credential delivered. Arguments are positional, so a row that changes
// a late one spells out those before it, as the link without the credential does with Gateway{},
// "" and "TK" to reach false. The constructor must stay non-explicit, or the braced rows of the
// tables below would not convert.
struct Row {
  // A constructor, not an aggregate: GCC 12 warns of uninitialized members
  // in tables of aggregates with defaults.
  Row(std::string what, std::optional<Json> account = Json{{"name", "root"}},
      Json target = linux_target(), Gateway gateway = {}, std::string config = "",
      std::string token = "TK", bool transparent = true, Json user = kUser)
      : what(std::move(what)), account(std::move(account)), target(std::move(target)),
        gateway(std::move(gateway)), config(std::move(config)), token(std::move(token)),
        transparent(transparent), user(std::move(user)) {}

  std::string what;
  // std::nullopt is a login without an account record, which reaches plan_login as a null pointer.
  std::optional<Json> account;
  Json target;
  Gateway gateway;
  std::string config;  // the configuration's text, "" for none
  std::string token;
  // Whether the link allows the credential to be delivered; with false, the plan has
  // delivers_credential off.
  bool transparent;
  Json user;
};

// The plan of a row, its records and configuration made as a run makes them.
struct Planned {
  // Builds the records from the row's Json. Because plan_of runs this and plan() in one
  // expression, a Failure raised while reading a record or the configuration reaches the refusal
  // test just like one raised by the planning itself.
  explicit Planned(const Row& row)
      : user(row.user), target(row.target), token(std::string(row.token)) {
    if (row.account) account.emplace(*row.account);
    // No text means no configuration at all, which is not the same as a section without entries:
    // "[SSH CLIENT]" alone makes the private key preferred, while an absent configuration leaves
    // no preference.
    if (!row.config.empty()) config = parse_ini(row.config);
  }

  // The fixed paths show up again in the expected results: rdp_default_client is the first word of
  // the RDP command unless FULLPATH replaces it, and user_ssh_config must be named in the private
  // ssh configuration. The designated initializers have to follow the order in which LoginInputs
  // declares its fields.
  LoginPlan plan(const Row& row) const {
    return plan_login(LoginInputs{
        .user = user,
        .account = account ? &*account : nullptr,
        .target = target,
        .gateway = row.gateway,
        .config = config ? &*config : nullptr,
        .access_token = token,
        .transparent_credential = row.transparent,
        .home = "/home/alice",
        .run_files_dir = "/home/alice/.config/vexo",
        .user_ssh_config = "/home/alice/.ssh/config",
        .rdp_default_client = "/usr/bin/xfreerdp3",
    });
  }

  UserRecord user;
  // Held here, like config, because plan() hands out pointers into both; an empty optional becomes
  // nullptr.
  std::optional<AccountRecord> account;
  TargetRecord target;
  std::optional<IniConfig> config;
  Secret token;
};

// The plan holds no reference to what it was made of.
LoginPlan plan_of(const Row& row) { return Planned(row).plan(row); }

// By default the gateway only stands in the path: it gets no token and the credential is still
// delivered. An empty address together with send_token is a valid input too; the RDP table uses it
// to put the token in the user name without a gateway.
Gateway through(std::string address, bool send_token = false, bool authenticates = false) {
  Gateway gateway;
  gateway.address = std::move(address);
  gateway.send_token = send_token;
  gateway.authenticates = authenticates;
  return gateway;
}

TEST(LoginPlanTest, SshLogins) {
  // A host key is a pair of key type and key text. The row with a port reuses
  // pinned["target_data"]; since pinned is const, that key must exist, as the lookup cannot add
  // it.
  const Json pinned = {{"target_data", {{"host_key", {"ssh-ed25519", "AAAAC3"}}}}};
  struct Case {
    Row row;
    std::string user_name;
    std::string host_and_gateway;
    std::optional<std::string> port;
    bool delivers;
    std::string pin_line;
    bool token_config;  // a private configuration file carries the token login
    std::optional<SshCredential> preferred;
  };
  const std::vector<Case> cases = {
      {{"plain"}, "root", "web01", std::nullopt, true, "", false, std::nullopt},
      {{"a port", Json{{"name", "root"}}, linux_target({{"name", "web01:2222"}})},
       "root", "web01", "2222", true, "", false, std::nullopt},
      {{"the one-click name stands in", Json{{"name", "root"}},
        linux_target({{"one_click_name", "oc.example"}})},
       "root", "oc.example", std::nullopt, true, "", false, std::nullopt},
      {{"the host key pinned", Json{{"name", "root"}}, linux_target(pinned)},
       "root", "web01", std::nullopt, true, "web01 ssh-ed25519 AAAAC3\n", false, std::nullopt},
      {{"pinned under its port", Json{{"name", "root"}},
        linux_target({{"name", "web01:2222"}, {"target_data", pinned["target_data"]}})},
       "root", "web01", "2222", true, "[web01]:2222 ssh-ed25519 AAAAC3\n", false, std::nullopt},
      {{"half a host key: nothing pinned", Json{{"name", "root"}},
        linux_target({{"target_data", {{"host_key", {"ssh-ed25519", nullptr}}}}})},
       "root", "web01", std::nullopt, true, "", false, std::nullopt},
      {{"the one-click host key for a one-click name", Json{{"name", "root"}},
        linux_target({{"one_click_name", "oc"},
                      {"target_data",
                       {{"host_key", {"ssh-rsa", "AAAAB3"}},
                        {"one_click_host_key", {"ssh-ed25519", "AAAAC3"}}}}})},
       "root", "oc", std::nullopt, true, "oc ssh-ed25519 AAAAC3\n", false, std::nullopt},
      {{"through a gateway", Json{{"name", "root"}}, linux_target(), through("gw.example:22")},
       "root", "web01@gw.example:22", std::nullopt, true, "", false, std::nullopt},
      {{"the gateway authenticates", Json{{"name", "root"}}, linux_target(),
        through("gw", false, true)},
       "root", "web01@gw", std::nullopt, false, "", false, std::nullopt},
      {{"the gateway takes the token", Json{{"name", "root"}}, linux_target(),
        through("gw", true, true)},
       "root", "web01@gw", std::nullopt, false, "", true, std::nullopt},
      {{"a delivered credential sends no token", Json{{"name", "root"}}, linux_target(),
        through("gw", true)},
       "root", "web01@gw", std::nullopt, true, "", false, std::nullopt},
      {{"the target logs in itself", Json{{"name", "root"}},
        linux_target({{"use_brelt", "yes"}})},
       "root", "web01", std::nullopt, false, "", false, std::nullopt},
      {{"a link without the credential", Json{{"name", "root"}}, linux_target(), Gateway{}, "",
        "TK", false},
       "root", "web01", std::nullopt, false, "", false, std::nullopt},
      {{"no account: the user's own name", std::nullopt, linux_target()},
       "alice@corp.example", "web01", std::nullopt, true, "", false, std::nullopt},
      {{"the password preferred", Json{{"name", "root"}}, linux_target(), Gateway{},
        "[SSH CLIENT]\nPreferred login credential = PassWD\n"},
       "root", "web01", std::nullopt, true, "", false, SshCredential::password},
      {{"an unknown preference", Json{{"name", "root"}}, linux_target(), Gateway{},
        "[SSH CLIENT]\nPreferred login credential = token\n"},
       "root", "web01", std::nullopt, true, "", false, std::nullopt},
      {{"the section alone prefers the key", Json{{"name", "root"}}, linux_target(), Gateway{},
        "[SSH CLIENT]\n"},
       "root", "web01", std::nullopt, true, "", false, SshCredential::private_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.what);
    const LoginPlan plan = plan_of(c.row);
    // An ASSERT, because plan.ssh() is only meaningful for an ssh plan; a mismatch ends the whole
    // test, not just this row.
    ASSERT_EQ(plan.protocol, Protocol::ssh);
    EXPECT_EQ(plan.user_name.text(), c.user_name);
    EXPECT_EQ(plan.delivers_credential, c.delivers);
    const SshPlan& ssh = plan.ssh();
    EXPECT_EQ(ssh.destination.host_and_gateway, c.host_and_gateway);
    EXPECT_EQ(ssh.destination.port, c.port);
    EXPECT_EQ(ssh.pin_line, c.pin_line);
    // The parsed key and the pin line come together or not at all, so half a host key must leave
    // both empty.
    EXPECT_EQ(ssh.host_key.has_value(), !c.pin_line.empty());
    EXPECT_EQ(ssh.sends_token, c.token_config);
    EXPECT_EQ(ssh.preferred_credential, c.preferred);
    // Must stop the test on a mismatch, since the text is dereferenced below.
    ASSERT_EQ(ssh.private_config.has_value(), c.token_config);
    if (c.token_config) {
      // The token is in the file, and its first line wins over the user's
      // own configuration, which it includes.
      const std::string& text = ssh.private_config->text();
      // The login name packs token, account and host: TK, root and web01 give token=TK@root@web01.
      EXPECT_TRUE(text.starts_with("User \"token=TK@root@web01\"\n")) << text;
      EXPECT_NE(text.find("/home/alice/.ssh/config"), std::string::npos) << text;
    }
  }
}

TEST(LoginPlanTest, RdpLogins) {
  struct Case {
    Row row;
    std::string user_name;
    // The program and its arguments in exact order. The default options come before /v:, those
    // read from the configuration after it: "fullscreen = true" gives /v:srv, then /f.
    Args command_base;
    // The part of the target's name before "//": CORP//srv gives CORP, while /v: keeps the full
    // name. A domain taken from the user record goes into the user name instead and leaves this
    // empty.
    std::string domain;
    // True when there is a gateway address or when the user name carries the token.
    bool asks_version;
    // False just for the gateway that authenticates.
    bool checks_out_again;
    // Comes from LD_LIBRARY_PATH in the [OTHER] section, absent when that is not set.
    std::optional<std::string> library_path;
  };
  const std::vector<Case> cases = {
      {{"plain", Json{{"name", "root"}}, windows_target()},
       "root", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", false, true, std::nullopt},
      {{"the configuration's client and options", Json{{"name", "root"}}, windows_target(),
        Gateway{},
        "[RDP CLIENT]\nFULLPATH = /opt/rdp/xfreerdp\nfullscreen = true\n"
        "[OTHER]\nLD_LIBRARY_PATH = /opt/rdp/lib\n"},
       "root", {"/opt/rdp/xfreerdp", "/v:srv", "/f"}, "", false, true, "/opt/rdp/lib"},
      {{"a domain", Json{{"name", "root"}}, windows_target({{"name", "CORP//srv"}})},
       "root", {"/usr/bin/xfreerdp3", "/f", "/v:CORP//srv"}, "CORP", false, true, std::nullopt},
      {{"a gateway asks the client's version", Json{{"name", "root"}}, windows_target(),
        through("gw")},
       "root", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", true, true, std::nullopt},
      {{"the token in the name asks it too", Json{{"name", "root"}}, windows_target(),
        through("", true)},
       "token~TK%root", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", true, true, std::nullopt},
      {{"network level authentication", Json{{"name", "root"}},
        windows_target({{"rdp_network_level_authentication_enabled", true}})},
       "srv\\\\root", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", false, true, std::nullopt},
      {{"the gateway authenticates: no second checkout", Json{{"name", "root"}},
        windows_target(), through("gw", false, true)},
       "root", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", true, false, std::nullopt},
      {{"no account: domain and user name", std::nullopt, windows_target()},
       "CORP\\\\alice", {"/usr/bin/xfreerdp3", "/f", "/v:srv"}, "", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.what);
    const LoginPlan plan = plan_of(c.row);
    ASSERT_EQ(plan.protocol, Protocol::rdp);
    EXPECT_EQ(plan.user_name.text(), c.user_name);
    const RdpPlan& rdp = plan.rdp();
    EXPECT_EQ(rdp.command_base, c.command_base);
    EXPECT_EQ(rdp.domain, c.domain);
    // Compared with the row's own address, so the table needs no column for it; without a gateway
    // both are empty.
    EXPECT_EQ(rdp.gateway, c.row.gateway.address);
    EXPECT_EQ(rdp.asks_client_version, c.asks_version);
    // Derived from the expected name: token~TK%root holds the token, srv and root joined by
    // backslashes does not.
    EXPECT_EQ(rdp.user_name_holds_token, c.user_name.starts_with("token~"));
    EXPECT_EQ(rdp.checks_out_again, c.checks_out_again);
    EXPECT_EQ(rdp.library_path, c.library_path);
  }
}

// Every refusal that needs no credential comes with the plan, before
// anything is checked out; the first field a record lacks is the one named.
TEST(LoginPlanTest, RefusalsComeWithThePlan) {
  struct Case {
    Row row;
    // A fragment to be found anywhere in the failure's text, not the full message.
    std::string message;
  };
  // The NUL row gives its length, 5, because a plain literal would end at the NUL and plan an
  // ordinary srv. The host pattern is refused beside a pinned key because in a known_hosts line
  // web* would match many hosts.
  const std::vector<Case> cases = {
      {{"an option-like login name", Json{{"name", "-oProxyCommand=x"}}}, "login name"},
      {{"an option-like host", Json{{"name", "root"}}, linux_target({{"name", "-oX=y"}})},
       "destination"},
      {{"a host pattern beside a pinned key", Json{{"name", "root"}},
        linux_target({{"name", "web*"},
                      {"target_data", {{"host_key", {"ssh-ed25519", "AAAAC3"}}}}})},
       "pattern"},
      {{"a host key with a line end", Json{{"name", "root"}},
        linux_target({{"target_data", {{"host_key", {"ssh-ed25519", "AAAA\nweb02 x y"}}}}})},
       "host key"},
      {{"a host key that is not a pair", Json{{"name", "root"}},
        linux_target({{"target_data", {{"host_key", {"ssh-ed25519"}}}}})},
       "the target's host key is not a pair of texts"},
      {{"an account without its name", Json{{"id", 7}}}, "account record has no \"name\""},
      {{"a token login name that ssh would expand", Json{{"name", "ro%ot"}}, linux_target(),
        through("gw", true, true)},
       "refusing the gateway login"},
      {{"no account, and the user record without its upn", std::nullopt, linux_target(),
        Gateway{}, "", "TK", true, Json{{"username", "alice"}}},
       "user record has no \"upn\""},
      {{"two domains in an RDP name", Json{{"name", "root"}},
        windows_target({{"name", "A//B//srv"}})},
       "//"},
      {{"a NUL in an RDP target name", Json{{"name", "root"}},
        windows_target({{"name", std::string("srv\0x", 5)}})},
       "NUL"},
      {{"an unknown RDP option", Json{{"name", "root"}}, windows_target(), Gateway{},
        "[RDP CLIENT]\nno such option = 1\n"},
       "no such option"},
      {{"a type without a client", Json{{"name", "root"}},
        linux_target({{"target_type", "mainframe"}})},
       "nothing to run: the target type \"mainframe\" has no client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.what);
    try {
      plan_of(c.row);
      // Records the failure without throwing, so the catch below is not entered and the remaining
      // rows still run.
      ADD_FAILURE() << "planned";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos)
          << failure.what();
    }
  }
  // Kept out of the table because it expects NotImplemented, and the table checks for a Failure
  // with a message.
  const Row software{"software", Json{{"name", "root"}}, linux_target({{"target_type", "software"}})};
  EXPECT_THROW(plan_of(software), NotImplemented);
}

TEST(LoginPlanTest, TheCredentialChosen) {
  // none holds no Secret, empty holds one without text; the choice has to treat both as nothing to
  // log in with.
  const std::optional<Secret> none, empty = Secret(), password = Secret(std::string("pw")),
                                    key = Secret(std::string("KEY"));
  const auto p = SshCredential::password, k = SshCredential::private_key;
  struct Case {
    std::optional<SshCredential> preferred;
    // References, because a move-only Secret would keep Case from being copied into the vector.
    // The four locals above must outlive the table.
    const std::optional<Secret>& password;
    const std::optional<Secret>& key;
    std::optional<SshCredential> chosen;
  };
  // The key wins unless the password is preferred and has text. A preference gives way when its
  // credential is unusable: the password preferred but empty falls back to the key, the key
  // preferred but absent falls back to the password. With neither usable, nothing is chosen.
  const std::vector<Case> cases = {
      {std::nullopt, password, key, k}, {p, password, key, p},      {k, password, key, k},
      {p, none, key, k},                {k, password, none, p},     {p, empty, key, k},
      {std::nullopt, empty, empty, std::nullopt},                   {std::nullopt, none, none, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_ssh_credential(c.preferred, c.password, c.key), c.chosen);
  }
}

}  // namespace
}  // namespace gatehop
