#include "session/user_name.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace gatehop {
namespace {

const Json kUser = {{"username", "alice"}, {"domain", "CORP"}, {"upn", "alice@corp.example"}};

struct Case {
  std::string what;
  std::optional<Json> account;  // absent: a target-only login
  std::optional<Protocol> protocol;
  Json target;
  bool explicit_localhost;
  bool send_gateway_token;
  Json user;
  std::string expected;
};

std::string compose(const Case& c, const std::string& token = "TK") {
  UserNameInputs in;
  std::optional<AccountRecord> account;
  if (c.account) account.emplace(*c.account);
  const TargetRecord target(c.target);
  const UserRecord user(c.user);
  in.account = account ? &*account : nullptr;
  in.protocol = c.protocol;
  in.target = &target;
  in.user = &user;
  in.explicit_localhost = c.explicit_localhost;
  in.send_gateway_token = c.send_gateway_token;
  in.access_token = token;
  return compose_user_name(in).text();
}

Json account(const std::string& name) { return {{"name", name}}; }

TEST(ComposeUserNameTest, Table) {
  const Json plain = {{"name", "T"}};
  const Json nla = {
      {"name", "T"}, {"one_click_name", "oc"}, {"rdp_network_level_authentication_enabled", true}};
  const Json nla_text = {{"name", "T"}, {"rdp_network_level_authentication_enabled", "yes"}};
  const Json nla_off = {{"name", "T"}, {"rdp_network_level_authentication_enabled", false}};
  const std::optional<Protocol> rdp = Protocol::rdp, ssh = Protocol::ssh, none;
  Case cases[] = {
      {"rdp plain", account("A"), rdp, plain, false, false, kUser, "A"},
      {"rdp NLA: target name, not one-click", account("A"), rdp, nla, false, false, kUser,
       "T\\\\A"},
      {"rdp NLA as a text", account("A"), rdp, nla_text, false, false, kUser, "T\\\\A"},
      {"rdp NLA off", account("A"), rdp, nla_off, true, false, kUser, ".\\\\A"},
      {"rdp NLA beats the other rules", account("D\\u"), rdp, nla, true, false, kUser, "T\\\\D\\u"},
      {"rdp one backslash doubled", account("D\\u"), rdp, plain, false, false, kUser, "D\\\\u"},
      {"rdp every backslash doubled", account("a\\b\\c"), rdp, plain, true, false, kUser,
       "a\\\\b\\\\c"},
      {"rdp double backslash kept", account("D\\\\u"), rdp, plain, false, false, kUser, "D\\\\u"},
      {"rdp double backslash, explicit localhost", account("D\\\\u"), rdp, plain, true, false,
       kUser, ".\\\\D\\\\u"},
      {"rdp explicit localhost", account("A"), rdp, plain, true, false, kUser, ".\\\\A"},
      {"rdp gateway token", account("A"), rdp, plain, false, true, kUser, "token~TK%A"},
      {"rdp gateway token after the rules", account("A"), rdp, plain, true, true, kUser,
       "token~TK%.\\\\A"},
      {"rdp gateway token with NLA", account("A"), rdp, nla, false, true, kUser, "token~TK%T\\\\A"},
      {"rdp target-only", std::nullopt, rdp, nla, true, true, kUser, "CORP\\\\alice"},
      {"no protocol, target-only", std::nullopt, none, plain, false, false, kUser, "CORP\\\\alice"},
      {"ssh target-only", std::nullopt, ssh, plain, true, true, kUser, "alice@corp.example"},
      {"ssh target-only @local",
       std::nullopt,
       ssh,
       plain,
       false,
       false,
       {{"upn", "alice@local"}},
       "alice"},
      {"ssh target-only @local cut at the first @",
       std::nullopt,
       ssh,
       plain,
       false,
       false,
       {{"upn", "a@b@local"}},
       "a"},
      {"ssh target-only @LOCAL",
       std::nullopt,
       ssh,
       plain,
       false,
       false,
       {{"upn", "alice@LOCAL"}},
       "alice@LOCAL"},
      {"ssh account name unchanged", account("D\\u"), ssh, nla, true, true, kUser, "D\\u"},
      {"ahk account name unchanged", account("A"), Protocol::ahk, nla, true, true, kUser, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compose(c), c.expected);
  }
}

TEST(ComposeUserNameTest, EmptyAccessTokenIsNotSent) {
  Case c{"", account("A"), Protocol::rdp, {{"name", "T"}}, false, true, kUser, ""};
  EXPECT_EQ(compose(c, ""), "A");
}

TEST(ComposeUserNameTest, MissingFieldsFail) {
  const Json nla = {{"rdp_network_level_authentication_enabled", true}};
  Case cases[] = {
      {"account without name", Json{{"id", 7}}, Protocol::ssh, Json::object(), false, false, kUser, ""},
      {"account name not a text", Json{{"name", 7}}, Protocol::rdp, Json::object(), false, false, kUser,
       ""},
      {"NLA without target name", account("A"), Protocol::rdp, nla, false, false, kUser, ""},
      {"ssh target-only without upn",
       std::nullopt,
       Protocol::ssh,
       Json::object(),
       false,
       false,
       {{"username", "alice"}, {"domain", "CORP"}},
       ""},
      {"rdp target-only without domain",
       std::nullopt,
       Protocol::rdp,
       Json::object(),
       false,
       false,
       {{"username", "alice"}, {"upn", "a@b"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(compose(c), Failure);
  }
}

}  // namespace
}  // namespace gatehop
