// Preparation of a login command from its link, seen through the requests
// the fake vault receives and the command line the command then builds.
#include "session/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/failure.h"
#include "crypto/cipher.h"
#include "fakes/login_world.h"
#include "fakes/scoped_child.h"
#include "fakes/test_keys.h"

namespace gatehop {
namespace {

using fakes::account_path;
using fakes::fatal_message_of;
using fakes::header;
using fakes::kAccountLink;
using fakes::kOpaqueLink;
using fakes::kCheckinPath;
using fakes::kCheckoutPath;
using fakes::LoginWorld;
using fakes::ScopedChild;
using Calls = std::vector<std::string>;

// Calls are compared as "METHOD path" texts without the vault's host, so these constants can be
// listed in a Calls value and matched in order against what the fake vault received.
const std::string kWhoami = "GET /api/whoami";
const std::string kAccount7 = "GET " + account_path("7");
const std::string kTarget42 = "GET /api/targets/42";
const std::string kSettings = "GET /api/vexo_settings";
const std::string kCheckout = std::string("POST ") + kCheckoutPath;
const std::string kCheckin = std::string("POST ") + kCheckinPath;

// This link names a target and no account, so preparation has no account record to read, and
// without transparent credentials it has nothing to check out.
const char* const kTargetOnlyLink = "vexo://token=T+keystow_url=http://vault+target_id=5";

// Which credential a built SSH command delivers.
std::string delivered(const LoginWorld& w, const LinuxCommand& command) {
  // Look at the command only after build(), which makes the command line. A leading sshpass means
  // that ssh is fed a password. That is tested first, so the key is reported only when no password
  // is in play.
  if (!command.shell_command().empty() && command.shell_command()[0] == "/usr/bin/sshpass") {
    return "password";
  }
  // Without sshpass, a recorded input run is the sign that a key was delivered. The runner keeps
  // its runs for the life of the LoginWorld, so use a fresh world for each command examined.
  if (!w.runner.input_runs.empty()) return "private key";
  return "none";
}

TEST(CommandPrepareTest, AccountLinkFetchesInOrderAndTakesTheAccountsTarget) {
  LoginWorld w;
  w.prepare();
  EXPECT_EQ(w.http.calls(), (Calls{kWhoami, kAccount7, kTarget42, kSettings, kCheckout}));
  for (const auto& r : w.http.requests) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(header(r, "Authorization"), "Bearer T");
    if (r.method == HttpMethod::get) {
      EXPECT_EQ(header(r, "Agent-auth"), "null");
    }
  }

  // The checkout proves itself with an agent token for the user record.
  std::string agent = header(w.http.requests.back(), "Agent-auth").value_or("");
  ASSERT_TRUE(agent.starts_with(fakes::kTestAgentIdentifier)) << agent;
  std::string message = apply_keystream(fakes::kTestAgentKey, fakes::test_nonce(),
                                        hex_decode(agent.substr(16)).value_or(""));
  EXPECT_TRUE(message.starts_with("un:alice iss:ldap dom:CORP ua:vexo rt:")) << message;
}

// Preparation takes decoded launch parameters; the link plays no part in it.
TEST(CommandPrepareTest, PreparesFromLaunchParamsWithoutALink) {
  LoginWorld w;
  w.serve();
  w.http.on("GET", "/api/targets/5", 200, w.target.dump());
  LinuxCommand command(w.http, w.runner, w.fatal.dialogs);
  LaunchParams params;
  params.keystow_url = "http://vault";
  params.token = Secret(std::string("T2"));
  params.target_id = "5";
  params.need_cert_verification = false;
  command.prepare(std::move(params));

  EXPECT_EQ(w.http.calls(), (Calls{kWhoami, "GET /api/targets/5", kSettings}));
  for (const auto& r : w.http.requests) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(header(r, "Authorization"), "Bearer T2");
    EXPECT_FALSE(r.verify_cert);
  }
  EXPECT_EQ(command.subject().target_id, "5");
  EXPECT_EQ(command.subject().account_id, "");
  command.build();
  EXPECT_EQ(command.shell_command(), (std::vector<std::string>{"ssh"}));
  EXPECT_EQ(command.shell_params(), (std::vector<std::string>{"alice@corp.example@web01"}));
}

// A non-empty target id in the link wins over the account's, yet the account record is still read
// when the link names an account. Numbers and texts both work as the account's target: 42 gives
// /api/targets/42 and "t-1" gives /api/targets/t-1. No row ends in a checkout, because none of
// these links asks for transparent credentials.
TEST(CommandPrepareTest, WhichTargetIsFetched) {
  struct {
    std::string what;
    std::string link;
    Json account_target;
    Calls calls;
  } cases[] = {
      {"both ids: the link's target",
       std::string(kOpaqueLink) + "+target_id=99",
       42,
       {kWhoami, kAccount7, "GET /api/targets/99", kSettings}},
      {"empty target id: the account's",
       std::string(kOpaqueLink) + "+target_id=",
       42,
       {kWhoami, kAccount7, kTarget42, kSettings}},
      {"account's target is a text",
       kOpaqueLink,
       "t-1",
       {kWhoami, kAccount7, "GET /api/targets/t-1", kSettings}},
      {"target-only link", kTargetOnlyLink, 42, {kWhoami, "GET /api/targets/5", kSettings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.account["target"] = c.account_target;
    // All the extra targets answer with the same record, so the requested path is the only thing
    // that can tell the rows apart.
    w.http.on("GET", "/api/targets/99", 200, w.target.dump());
    w.http.on("GET", "/api/targets/5", 200, w.target.dump());
    w.http.on("GET", "/api/targets/t-1", 200, w.target.dump());
    w.prepare(c.link);
    EXPECT_EQ(w.http.calls(), c.calls);
  }
}

// Before its first request, preparation asks for the reads that need the
// link alone; a successful run then makes each of them, exactly as asked.
TEST(CommandPrepareTest, ReadsThatNeedTheLinkAloneAreAskedForAhead) {
  struct {
    std::string link;
    Calls asked;
  } cases[] = {
      {kAccountLink, {kWhoami, kAccount7, kSettings}},
      {std::string(kOpaqueLink) + "+target_id=42", {kWhoami, kAccount7, kTarget42, kSettings}},
      {"vexo://token=T+keystow_url=http://vault+target_id=42", {kWhoami, kTarget42, kSettings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    LoginWorld w;
    w.prepare(c.link);
    ASSERT_EQ(w.http.prefetches.size(), 1u);
    EXPECT_EQ(w.http.prefetches[0].after_requests, 0u);
    Calls asked;
    for (const auto& r : w.http.prefetches[0].requests) {
      asked.push_back(http_method_text(r.method) + std::string(" ") + r.url.substr(std::string("http://vault").size()));
      EXPECT_TRUE(std::any_of(w.http.requests.begin(), w.http.requests.end(),
                              [&](const HttpRequest& sent) {
                                return fakes::same_request(sent, r);
                              }))
          << r.url << " asked for, never made";
    }
    EXPECT_EQ(asked, c.asked);
  }
}

// An empty text, null, the number 0 and a missing field all count as no target. In the last row
// the account's target would be 42, but the empty account id keeps that record from being used.
TEST(CommandPrepareTest, NoTargetFailsBeforeSettingsAndCheckout) {
  struct {
    std::string what;
    std::string link;
    // The optional separates two cases that look alike: Json(nullptr) puts a null "target" in the
    // record, while nullopt removes the field.
    std::optional<Json> account_target;  // nullopt: the account has no "target"
  } cases[] = {
      {"account names an empty target", kAccountLink, Json("")},
      {"account names a null target", kAccountLink, Json(nullptr)},
      {"account names target 0", kAccountLink, Json(0)},
      {"account without target field", kAccountLink, std::nullopt},
      {"both ids empty",
       "vexo://token=T+keystow_url=http://vault+account_id=+target_id=", Json(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    if (c.account_target) {
      w.account["target"] = *c.account_target;
    } else {
      w.account.erase("target");
    }
    EXPECT_THROW(w.prepare(c.link), Failure);
    // The calls before the failure may differ from row to row, so only the two that must not
    // happen are ruled out. A checkout for an unknown target would hold an account for nothing.
    for (const auto& call : w.http.calls()) {
      EXPECT_NE(call, kSettings);
      EXPECT_NE(call, kCheckout);
    }
  }
}

// The expected calls show where each record is checked. The user is checked before the account is
// fetched, and the target before the settings are. The account's id is missed only when the
// checkout body is put together, so that row gets as far as the settings.
TEST(CommandPrepareTest, RecordsWithoutRequiredFieldsFail) {
  const Calls up_to_target = {kWhoami, kAccount7, kTarget42};
  const Calls up_to_settings = {kWhoami, kAccount7, kTarget42, kSettings};
  struct {
    std::string what;
    std::function<void(LoginWorld&)> change;
    Calls calls;  // made before the failure
  } cases[] = {
      {"user without username", [](LoginWorld& w) { w.user.erase("username"); }, {kWhoami}},
      {"user domain not a text", [](LoginWorld& w) { w.user["domain"] = 1; }, {kWhoami}},
      {"target without target_type", [](LoginWorld& w) { w.target.erase("target_type"); },
       up_to_target},
      {"target without name or one-click name", [](LoginWorld& w) { w.target.erase("name"); },
       up_to_target},
      {"target without name, empty one-click name",
       [](LoginWorld& w) {
         w.target.erase("name");
         w.target["one_click_name"] = "";
       },
       up_to_target},
      // The checkout's body cannot be built: no request is made for it.
      {"target without checkout types",
       [](LoginWorld& w) { w.target.erase("permitted_checkout_types"); }, up_to_settings},
      {"account without id", [](LoginWorld& w) { w.account.erase("id"); }, up_to_settings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    c.change(w);
    EXPECT_THROW(w.prepare(), Failure);
    EXPECT_EQ(w.http.calls(), c.calls);
    // These failures are thrown to the caller; preparation itself shows no message box for them.
    EXPECT_TRUE(w.fatal.dialogs.boxes.empty());
  }
}

// With "name" erased, the one-click name alone supplies the host. "oc-host:2200" is split at the
// colon: oc-host goes into the login and 2200 becomes "-p 2200". The -e makes sshpass take the
// password from the environment, which keeps it off the command line, and the ssh option limits
// the login to methods that ask for a password.
TEST(CommandPrepareTest, OneClickNameIsTheTargetName) {
  LoginWorld w;
  w.target["one_click_name"] = "oc-host:2200";
  w.target.erase("name");
  auto command = w.prepare();
  command->build();
  EXPECT_EQ(command->shell_command(),
            (std::vector<std::string>{"/usr/bin/sshpass", "-e", "ssh", "-p", "2200"}));
  EXPECT_EQ(command->shell_params(),
            (std::vector<std::string>{"root@oc-host", "-o",
                                      "PreferredAuthentications=password,keyboard-interactive"}));
}

// The target's own use_brelt comes before the vault's: "yes" prevents the checkout although the
// vault says "no", while "default" acts like a missing field. The vault's USE_BRELT alone does not
// prevent it; the gateway authentication flag of the target's own protocol must be on too, so for
// this ssh target the RDP flag changes nothing.
TEST(CommandPrepareTest, WhenPreparationChecksOut) {
  struct {
    std::string what;
    std::string link;
    Json settings;
    Json target_use_brelt;  // null: the target has none
    bool checks_out;
  } cases[] = {
      {"transparent credentials", kAccountLink, Json::object(), nullptr, true},
      {"target's use_brelt default", kAccountLink, Json::object(), "default", true},
      {"target's use_brelt yes, vault says no", kAccountLink, {{"USE_BRELT", "no"}}, "yes", false},
      {"gateway authentication",
       kAccountLink,
       {{"USE_BRELT", true}, {"SSH_GATEWAY_AUTH_ENABLED", true}},
       nullptr,
       false},
      {"gateway authentication flag for the other protocol",
       kAccountLink,
       {{"USE_BRELT", true}, {"RDP_GATEWAY_AUTH_ENABLED", true}},
       nullptr,
       true},
      {"no transparent credentials", kOpaqueLink, Json::object(), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.settings = c.settings;
    if (!c.target_use_brelt.is_null()) w.target["use_brelt"] = c.target_use_brelt;
    w.prepare(c.link);
    EXPECT_EQ(w.http.requests_for("POST", kCheckoutPath).size(), c.checks_out ? 1u : 0u);
  }
}

TEST(CommandPrepareTest, CheckoutFailureIsFatalAndStopsPreparation) {
  LoginWorld w;
  // An answer registered before prepare() is used ahead of the world's own, so the checkout meets
  // the 403. The status and the body both end up in the fatal message.
  w.http.on("POST", kCheckoutPath, 403, "forbidden");
  EXPECT_EQ(fatal_message_of([&] { w.prepare(); }),
            "checkout failed, status_code: 403, error: forbidden");
}

// The preference only breaks a tie. With both credentials present the key is used unless the
// configuration asks for a password; with one present, that one is used whatever is preferred.
// Case is ignored in the option's name and value but not in the section name, so "[ssh client]" is
// not found and the key stays the choice.
TEST(CommandPrepareTest, SshCredentialChoice) {
  const Json both = {{"password", "pw"}, {"private key", "KEY"}};
  const Json key_only = {{"private key", "KEY"}};
  const Json password_only = {{"password", "pw"}};
  struct {
    std::string what;
    Json result;
    std::optional<std::string> config;
    std::string expected;
  } cases[] = {
      {"both, no configuration: the key", both, std::nullopt, "private key"},
      {"both, 'pass'", both, "[SSH CLIENT]\nPreferred login credential = pass\n", "password"},
      {"both, 'PASSWD'", both, "[SSH CLIENT]\nPreferred login credential = PASSWD\n", "password"},
      {"both, 'Passw'", both, "[SSH CLIENT]\nPreferred login credential = Passw\n", "password"},
      {"both, 'Password'", both, "[SSH CLIENT]\nPREFERRED LOGIN CREDENTIAL = Password\n",
       "password"},
      {"both, section without the key", both, "[SSH CLIENT]\n", "private key"},
      {"both, 'ssh_private-key'", both,
       "[SSH CLIENT]\nPreferred login credential = ssh_private-key\n", "private key"},
      {"both, unknown preference", both, "[SSH CLIENT]\nPreferred login credential = pin\n",
       "private key"},
      {"both, section in lower case", both, "[ssh client]\nPreferred login credential = pass\n",
       "private key"},
      {"key only, password preferred", key_only,
       "[SSH CLIENT]\nPreferred login credential = password\n", "private key"},
      {"password only, key preferred", password_only,
       "[SSH CLIENT]\nPreferred login credential = private key\n", "password"},
      {"empty password counts as none",
       {{"password", ""}, {"private key", "KEY"}},
       "[SSH CLIENT]\nPreferred login credential = password\n",
       "private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.checkout = {{"result", c.result}};
    // The file name contains the target's name, web01, so the preference belongs to one target. It
    // is written before prepare() so that no step of the command can miss it.
    if (c.config) w.home.write(".config/vexo/gatehop_web01.conf", *c.config);
    auto command = w.prepare();
    command->build();
    EXPECT_EQ(delivered(w, *command), c.expected);
  }
}

// A checkout result with no usable credential passes preparation and fails only at build(). An
// empty password is treated like a missing one.
TEST(CommandPrepareTest, NoCredentialToDeliverIsFatalAtBuild) {
  for (Json result : {Json::object(), Json{{"password", ""}}}) {
    SCOPED_TRACE(result.dump());
    LoginWorld w;
    w.checkout = {{"result", result}};
    // The host key gives the build something it could pin. That no known_hosts file exists
    // afterwards, and that no input run was recorded, shows that the build stopped before either
    // step.
    w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAA"}}};
    auto command = w.prepare();
    EXPECT_EQ(fatal_message_of([&] { command->build(); }), "account has no credentials!");
    EXPECT_FALSE(std::filesystem::exists(w.config_dir() / "known_hosts"));
    EXPECT_TRUE(w.runner.input_runs.empty());
  }
}

// Switching needs an ssh target and both credentials. It can be repeated, so three calls in a row
// all report true. An RDP target refuses even with both in the result. None of this needs build()
// first.
TEST(ChangeLoginCredentialTest, SwitchesOnlyToACredentialAtHand) {
  struct {
    std::string what;
    std::string target_type;
    Json result;
    std::vector<bool> answers;  // successive calls
  } cases[] = {
      {"ssh, both", "linux", {{"password", "pw"}, {"private key", "KEY"}}, {true, true, true}},
      {"ssh, key only", "macos", {{"private key", "KEY"}}, {false}},
      {"ssh, password only", "cisco", {{"password", "pw"}}, {false}},
      {"rdp, both", "windows", {{"password", "pw"}, {"private key", "KEY"}}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.target["target_type"] = c.target_type;
    w.checkout = {{"result", c.result}};
    auto command = w.prepare();
    for (bool answer : c.answers) EXPECT_EQ(command->change_login_credential(), answer);
  }
}

// finish() decides by the conditions of the run: an exclusive target, transparent credentials and
// a non-empty account id. It does not ask whether this run made a checkout, so the two rows
// without one still expect a check-in. release() is stricter and sends none in the gateway case.
TEST(FinishTest, ChecksInExactlyWhenExclusive) {
  const Json exclusive = "exclusive only";
  struct {
    std::string what;
    std::string link;
    Json checkout_types;
    Json settings;
    Json use_brelt;
    std::size_t checkins;
  } cases[] = {
      {"exclusive", kAccountLink, exclusive, Json::object(), nullptr, 1},
      {"not exclusive", kAccountLink, "any", Json::object(), nullptr, 0},
      {"exclusive, no transparent credentials", kOpaqueLink, exclusive, Json::object(), nullptr, 0},
      {"exclusive, no checkout made (gateway authentication)",
       kAccountLink,
       exclusive,
       {{"USE_BRELT", "yes"}, {"SSH_GATEWAY_AUTH_ENABLED", true}, {"SSH_THROUGH_GATEWAY", "gw"}},
       nullptr,
       1},
      {"exclusive, no checkout made (target's use_brelt)", kAccountLink, exclusive, Json::object(),
       "yes", 1},
      {"exclusive, empty account id",
       "vexo://token=T+keystow_url=http://vault+account_id=+target_id=5+"
       "transparent_credential=true",
       exclusive, Json::object(), "yes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.target["permitted_checkout_types"] = c.checkout_types;
    // An "exclusive only" target needs a duration, or the checkout request cannot be built and
    // preparation fails.
    w.target["max_exclusive_duration"] = 600;
    if (!c.use_brelt.is_null()) w.target["use_brelt"] = c.use_brelt;
    w.settings = c.settings;
    // dump() copies the record as it stands now, so this must come after the changes to w.target
    // above; otherwise target 5 would be served without them.
    w.http.on("GET", "/api/targets/5", 200, w.target.dump());
    auto command = w.prepare(c.link);
    command->build();
    // Building must leave the account checked out, since the session has yet to run on it. Only
    // finish() gives it back.
    EXPECT_TRUE(w.http.requests_for("POST", kCheckinPath).empty());
    command->finish();
    auto checkins = w.http.requests_for("POST", kCheckinPath);
    // An ASSERT, because the checks below index checkins[0].
    ASSERT_EQ(checkins.size(), c.checkins);
    if (c.checkins) {
      // The link's account id, as a text, not the record's id.
      EXPECT_EQ(checkins[0].json_body, R"({"account":"7"})");
      EXPECT_EQ(header(checkins[0], "Agent-auth"), "null");
      EXPECT_EQ(w.http.calls().back(), kCheckin);
    }
  }
}

// The clean-up that every way out of a run passes: it checks in only what
// this run checked out exclusively and has not checked in, deletes the
// run's pin, and does nothing more when called again or after finish.
TEST(ReleaseTest, ChecksInOnlyAnExclusiveCheckoutOfThisRun) {
  // In the finished row the single check-in comes from finish(), and release() adds none. The RDP
  // row makes two checkouts of one account but still gives it back once. The last row is where
  // release() and finish() part: nothing was checked out, so release() sends nothing.
  const Json exclusive = "exclusive only";
  struct {
    std::string what;
    std::string target_type;
    Json checkout_types;
    Json settings;
    bool finish_first;
    std::size_t checkins;
  } cases[] = {
      {"exclusive checkout, run failed", "linux", exclusive, Json::object(), false, 1},
      {"exclusive checkout, finished", "linux", exclusive, Json::object(), true, 1},
      {"two exclusive checkouts (rdp), run failed", "windows", exclusive, Json::object(), false, 1},
      {"non-exclusive checkout", "linux", "any", Json::object(), false, 0},
      {"exclusive, no checkout made",
       "linux",
       exclusive,
       {{"USE_BRELT", "yes"}, {"SSH_GATEWAY_AUTH_ENABLED", true}, {"SSH_THROUGH_GATEWAY", "gw"}},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.target["target_type"] = c.target_type;
    w.target["permitted_checkout_types"] = c.checkout_types;
    w.target["max_exclusive_duration"] = 600;
    w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAA"}}};
    w.settings = c.settings;
    auto command = w.prepare();
    command->build();
    // The path is taken before the clean-up so that the file can be looked for afterwards.
    std::string pin = command->pin_path();
    if (c.finish_first) command->finish();
    command->release();
    // The second call is the point of the test: a repeated check-in would raise the count above
    // the row's number.
    command->release();
    EXPECT_EQ(w.http.requests_for("POST", kCheckinPath).size(), c.checkins);
    // Every row pins a host key; an RDP run has none to pin.
    EXPECT_EQ(pin.empty(), c.target_type == "windows");
    if (!pin.empty()) {
      EXPECT_FALSE(std::filesystem::exists(pin));
    }
  }
}

// A checkout whose request cannot be made (an "exclusive only" target
// without its duration) is never sent, so nothing is held and the clean-up
// sends no check-in.
TEST(ReleaseTest, NoCheckInForACheckoutThatWasNeverSent) {
  LoginWorld w;
  w.target["permitted_checkout_types"] = "exclusive only";
  w.serve();
  // The command is made here and not by w.prepare(), because preparation throws and release() must
  // then be called on the half-prepared object.
  LinuxCommand command(w.http, w.runner, w.fatal.dialogs);
  EXPECT_THROW(command.set_args_encrypted(kAccountLink), Failure);
  command.release();
  EXPECT_TRUE(w.http.requests_for("POST", kCheckoutPath).empty());
  EXPECT_TRUE(w.http.requests_for("POST", kCheckinPath).empty());
}

// The checkout holds the account from the moment its request goes out: only
// a clear refusal (4xx) says that nothing is held.
TEST(ReleaseTest, ACheckoutCutShortIsCheckedInUnlessRefused) {
  // Only the 4xx rows expect no check-in. A 200 with an unusable body, a 500 and a timeout all
  // leave open whether the vault gave out the account, so they are treated as held. A needless
  // check-in costs little; a missed one would leave the account locked to others.
  struct {
    const char* name;
    std::optional<std::pair<long, std::string>> answer;  // none: no answer at all
    std::size_t checkins;
  } cases[] = {
      {"200 without a result", std::pair<long, std::string>{200, "{}"}, 1},
      {"an empty result", std::pair<long, std::string>{200, R"({"result": []})"}, 1},
      {"not JSON", std::pair<long, std::string>{200, "<html>"}, 1},
      {"too deep", std::pair<long, std::string>{200, std::string(100, '[') + std::string(100, ']')},
       1},
      {"500 after the vault acted", std::pair<long, std::string>{500, "oops"}, 1},
      {"no answer", std::nullopt, 1},
      {"refused", std::pair<long, std::string>{403, "no"}, 0},
      {"conflict", std::pair<long, std::string>{409, "held"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld w;
    w.target["permitted_checkout_types"] = "exclusive only";
    w.target["max_exclusive_duration"] = 600;
    if (c.answer) {
      w.http.on("POST", kCheckoutPath, c.answer->first, c.answer->second);
    } else {
      // No response arrives at all, so there is no status to judge by and the account has to be
      // presumed held.
      w.http.fail("POST", kCheckoutPath, "Operation timed out");
    }
    w.serve();
    LinuxCommand command(w.http, w.runner, w.fatal.dialogs);
    EXPECT_NE(fatal_message_of([&] { command.set_args_encrypted(kAccountLink); }), std::nullopt);
    // Held, as the journal says for a run killed now.
    EXPECT_EQ(RunJournal(RunJournal::default_dir()).entries().size(), c.checkins);
    command.release();
    EXPECT_EQ(w.http.requests_for("POST", kCheckinPath).size(), c.checkins);
    EXPECT_TRUE(RunJournal(RunJournal::default_dir()).entries().empty());
  }
}

// A failure the vault did not answer for is tried again twice; a refusal is
// not. What is still held after that stays in the run's journal entry, for
// the next run to check in.
TEST(FinishTest, FailedCheckinIsTriedAgainShownAndFinishStillCleansUp) {
  const std::string still_held =
      "\nThe account is still checked out; the next launch checks it in.";
  struct {
    const char* name;
    std::vector<std::pair<long, std::string>> answers;  // before the vault's 200
    std::size_t checkins;
    std::vector<fakes::MessageBox> boxes;
    bool journal_holds;
  } cases[] = {
      {"down once", {{500, "down"}}, 2, {}, false},
      {"down throughout",
       {{500, "down"}, {502, "down"}, {503, "down"}},
       3,
       {{"Error", "checkin failed, status_code: 503, error: down" + still_held}},
       true},
      {"refused", {{409, "not yours"}}, 1,
       {{"Error", "checkin failed, status_code: 409, error: not yours"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld w;
    w.target["permitted_checkout_types"] = "exclusive only";
    w.target["max_exclusive_duration"] = 600;
    w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAA"}}};
    for (const auto& [status, body] : c.answers) w.http.on("POST", kCheckinPath, status, body);
    auto command = w.prepare();
    command->build();
    std::string pin = command->pin_path();
    ASSERT_TRUE(std::filesystem::exists(pin));
    EXPECT_EQ(fatal_message_of([&] { command->finish(); }), std::nullopt);
    EXPECT_EQ(w.fatal.dialogs.boxes, c.boxes);
    EXPECT_EQ(w.http.requests_for("POST", kCheckinPath).size(), c.checkins);
    EXPECT_FALSE(std::filesystem::exists(pin));
    EXPECT_TRUE(std::filesystem::is_directory(w.config_dir()));
    auto entries = RunJournal(RunJournal::default_dir()).entries();
    EXPECT_EQ(entries.size(), c.journal_holds ? 1u : 0u);
    if (!entries.empty()) {
      EXPECT_TRUE(entries[0].holds);
      EXPECT_EQ(entries[0].subject.account_id, "7");
      EXPECT_EQ(entries[0].subject.origin, "http://vault:80");
      EXPECT_TRUE(entries[0].files.empty());
    }
  }
}

// A run killed before its clean-up left a journal entry: the next run at the
// same vault checks its account in right after its own whoami and removes
// its pinned file; an entry of a live run, or for another vault, is left.
TEST(JournalTest, GoneRunsAreCleanedUpByTheNextRun) {
  LoginWorld w;
  RunJournal journal(RunJournal::default_dir());
  ScopedChild live("exec sleep 600");
  ScopedChild gone("exit 0");
  gone.wait();
  auto pin = w.home.write(".config/vexo/known_hosts.AbC123", "host ssh-ed25519 AAAA\n");
  auto other = w.home.write("elsewhere/known_hosts.AbC123", "mine\n");
  // The file of a terminal hand-over that no run took: removed with its
  // folder when it is the user's private one, as taking it requires.
  auto handover = w.home.write("runtime/gatehop-link.Xy12Z9/link", "vexo://token=T");
  std::filesystem::permissions(handover, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
  std::filesystem::permissions(handover.parent_path(), std::filesystem::perms::owner_all);
  auto shared = w.home.write("runtime/gatehop-link.Open99/link", "not ours to judge");
  JournalEntry dead{.pid = gone.pid(), .start = 1, .subject = {.origin = "http://vault:80",
                 .account_id = "9", .target_id = "42"}, .holds = true,
                 .files = {pin.string(), other.string(), handover.string(), shared.string()}};
  JournalEntry dead_elsewhere = dead;
  dead_elsewhere.start = 2;
  dead_elsewhere.subject.origin = "https://other:443";
  JournalEntry alive = dead;
  alive.pid = live.pid();
  alive.start = *process_start_time(live.pid());
  alive.subject.account_id = "8";
  alive.files = {};
  for (const auto& r : {dead, dead_elsewhere, alive}) ASSERT_TRUE(journal.save(r));

  auto command = w.prepare(kOpaqueLink);
  auto calls = w.http.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "GET /api/whoami");
  EXPECT_EQ(calls[1], "POST /api/jobs/CheckinCredentials");
  auto checkins = w.http.requests_for("POST", kCheckinPath);
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_EQ(checkins[0].json_body, R"({"account":"9"})");
  EXPECT_FALSE(std::filesystem::exists(pin));
  EXPECT_TRUE(std::filesystem::exists(other));  // not a file a run makes
  EXPECT_FALSE(std::filesystem::exists(handover.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(shared));  // readable by others: not one a run makes
  std::vector<std::string> left;
  for (const auto& e : journal.entries()) left.push_back(e.subject.origin + " " + e.subject.account_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"http://vault:80 8", "https://other:443 9"}));
}

// Two runs of the user on the same exclusive account: the one that ends
// first leaves the check-in to the other.
TEST(JournalTest, TheLastLiveRunOnAnAccountChecksItIn) {
  LoginWorld w;
  w.target["permitted_checkout_types"] = "exclusive only";
  w.target["max_exclusive_duration"] = 600;
  RunJournal journal(RunJournal::default_dir());
  ScopedChild live("exec sleep 600");
  JournalEntry other{.pid = live.pid(), .start = *process_start_time(live.pid()),
                  .subject = {.origin = "http://vault:80", .account_id = "7", .target_id = "42"},
                  .holds = true, .files = {}};
  ASSERT_TRUE(journal.save(other));
  auto command = w.prepare();
  command->finish();
  EXPECT_TRUE(w.http.requests_for("POST", kCheckinPath).empty());
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].pid, live.pid());

  // Once that run is gone, a run ending checks the account in.
  live.stop();
  auto last = w.prepare();
  last->finish();
  EXPECT_EQ(w.http.requests_for("POST", kCheckinPath).size(), 2u);  // the gone one's, its own
  EXPECT_TRUE(journal.entries().empty());
}

TEST(CommandPrepareTest, ProtocolFromTargetType) {
  struct {
    std::string target_type;
    std::optional<Protocol> protocol;
  } cases[] = {
      {"windows", Protocol::rdp}, {"linux", Protocol::ssh},   {"macos", Protocol::ssh},
      {"solaris", Protocol::ssh}, {"cisco", Protocol::ssh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_type);
    LoginWorld w;
    w.target["target_type"] = c.target_type;
    EXPECT_EQ(w.prepare(kOpaqueLink)->protocol(), c.protocol);
  }
}

// A target type without a client here is refused while preparing, before
// any checkout: "software" with the empty not-implemented text, any other
// type by naming it.
TEST(CommandBuildTest, TargetTypesWithoutAClient) {
  // The match on the target type is exact: "Linux" with a capital is refused although "linux" is
  // served, and an empty type is refused too.
  struct {
    std::string target_type;
    std::string text;
  } cases[] = {
      {"software", ""},
      {"router", "nothing to run: the target type \"router\" has no client"},
      {"Linux", "nothing to run: the target type \"Linux\" has no client"},
      {"", "nothing to run: the target type \"\" has no client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_type);
    LoginWorld w;
    w.target["target_type"] = c.target_type;
    // A plain try block is used because the message and the exact exception type are both checked,
    // which EXPECT_THROW alone does not allow.
    try {
      w.prepare();
      ADD_FAILURE() << "prepared a target without a client";
    } catch (const Failure& e) {
      EXPECT_EQ(e.what(), c.text);
      // The empty text doubles as the mark of the "software" row: only there must the exception be
      // a NotImplemented, and in the other rows the cast must give null.
      EXPECT_EQ(dynamic_cast<const NotImplemented*>(&e) != nullptr, c.text.empty());
    }
    EXPECT_TRUE(w.http.requests_for("POST", kCheckoutPath).empty());
    // The refusal must also come before any process is started.
    EXPECT_TRUE(w.runner.runs.empty());
  }
}

}  // namespace
}  // namespace gatehop
