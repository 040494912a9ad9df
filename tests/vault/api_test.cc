#include "vault/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/fake_http.h"
#include "fakes/fatal.h"
#include "vault/records.h"
#include "vault/vexo_settings.h"

namespace gatehop {
namespace {

using fakes::FakeHttp;
using fakes::fatal_message_of;
using fakes::ScopedRecordingDialogs;
using fakes::header;

const std::string kAccountPath = "/api/accounts/7?_expand_target=false&_expand_effective_acl=false";
const std::string kCheckout = "/api/jobs/LoginCheckoutCredentials";
const std::string kCheckin = "/api/jobs/CheckinCredentials";

class VaultApiTest : public ::testing::Test {
 public:
  ScopedRecordingDialogs guard;
  FakeHttp http;
  VaultEndpoint vault{http, "http://vault", "T", true};
  Json account = {{"id", 7}, {"name", "root"}};
  Json target = {{"permitted_checkout_types", "any"}};

  CheckedOutCredentials checkout() {
    const AccountRecord account_record(account);
    return check_out_credentials(vault, &account_record, TargetRecord(target), "AGENT");
  }

  // The parsed body of the only request made.
  Json only_body() {
    EXPECT_EQ(http.requests.size(), 1u);
    return Json::parse(http.requests.at(0).json_body.value());
  }
};

TEST_F(VaultApiTest, RequestsHaveExactUrlsHeadersAndBodies) {
  http.on("GET", "/api/whoami", 200, R"({"username":"alice"})");
  http.on("GET", kAccountPath, 200, R"({"id":7})");
  http.on("GET", "/api/targets/t-9", 200, R"({"name":"web"})");
  http.on("POST", kCheckout, 200, R"({"result":{}})");
  http.on("POST", kCheckin, 200, "not read, so not JSON");

  EXPECT_EQ(get_user_data(vault).json(), Json({{"username", "alice"}}));
  EXPECT_EQ(get_account(vault, "7").json(), Json({{"id", 7}}));
  EXPECT_EQ(get_target(vault, Json("t-9")).json(), Json({{"name", "web"}}));
  checkout();
  checkin(vault, "7");

  struct {
    std::string method, url, agent_auth;
    std::optional<std::string> body;
  } expected[] = {
      {"GET", "http://vault/api/whoami", "null", std::nullopt},
      // A GET that carries a JSON body as well as its query.
      {"GET", "http://vault" + kAccountPath, "null", R"({"_expand_effective_acl":false})"},
      {"GET", "http://vault/api/targets/t-9", "null", std::nullopt},
      {"POST", "http://vault" + kCheckout, "AGENT", R"({"account":7})"},
      // The check-in sends the link's account id, a text.
      {"POST", "http://vault" + kCheckin, "null", R"({"account":"7"})"},
  };
  ASSERT_EQ(http.requests.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].url);
    const HttpRequest& r = http.requests[i];
    EXPECT_EQ(http_method_text(r.method), expected[i].method);
    EXPECT_EQ(r.url, expected[i].url);
    EXPECT_EQ(r.headers,
              (HttpHeaders{{"Authorization", "Bearer T"}, {"Agent-auth", expected[i].agent_auth.c_str()}}));
    EXPECT_EQ(r.json_body, expected[i].body);
    EXPECT_TRUE(r.verify_cert);
  }
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

TEST_F(VaultApiTest, PathsTakeIdsAsTextAndTheUrlAsGiven) {
  vault.need_cert_verification = false;
  http.on("GET", "/api/targets/42", 200, "{}");
  get_target(vault, Json(42));

  // No slash is added or removed.
  vault.keystow_url = "http://vault/";
  http.on("GET", "//api/whoami", 200, "{}");
  get_user_data(vault);

  EXPECT_EQ(http.calls(), (std::vector<std::string>{"GET /api/targets/42", "GET //api/whoami"}));
  for (const auto& r : http.requests) EXPECT_FALSE(r.verify_cert);
}

// The four calls whose failures end the run, with the word each reports in.
struct FatalCall {
  std::string name;
  std::string method, path;
  std::function<void(VaultApiTest&)> call;
};

std::vector<FatalCall> fatal_calls() {
  return {
      {"get user data", "GET", "/api/whoami", [](VaultApiTest& t) { get_user_data(t.vault); }},
      {"get account", "GET", kAccountPath, [](VaultApiTest& t) { get_account(t.vault, "7"); }},
      {"get target", "GET", "/api/targets/5",
       [](VaultApiTest& t) { get_target(t.vault, Json("5")); }},
      {"checkout", "POST", kCheckout, [](VaultApiTest& t) { t.checkout(); }},
  };
}

TEST_F(VaultApiTest, AnyStatusButTwoHundredIsFatal) {
  for (const auto& c : fatal_calls()) {
    for (long status : {201L, 204L, 404L, 500L}) {
      SCOPED_TRACE(c.name + " " + std::to_string(status));
      http.reset();
      http.on(c.method, c.path, status, status == 204 ? "" : "{\"detail\":\"nope\"}");
      EXPECT_EQ(fatal_message_of([&] { c.call(*this); }),
                c.name + " failed, status_code: " + std::to_string(status) +
                    ", error: " + (status == 204 ? "" : "{\"detail\":\"nope\"}"));
    }
  }
}

TEST_F(VaultApiTest, TransportFailureIsFatal) {
  for (const auto& c : fatal_calls()) {
    SCOPED_TRACE(c.name);
    http.reset();
    http.fail(c.method, c.path, "Couldn't connect to server");
    EXPECT_EQ(fatal_message_of([&] { c.call(*this); }),
              c.name + " failed, exception: Couldn't connect to server");
  }
}

// The JSON reader's own text, without the piece of the body it quotes: the
// body may hold a credential.
TEST_F(VaultApiTest, BodyThatIsNotJsonIsFatalWithoutQuotingIt) {
  for (const auto& c : fatal_calls()) {
    SCOPED_TRACE(c.name);
    http.reset();
    http.on(c.method, c.path, 200, "{\"result\": {\"password\": \"hunter2");
    auto message = fatal_message_of([&] { c.call(*this); }).value_or("");
    EXPECT_TRUE(message.starts_with(c.name + " failed, exception: [json.exception.parse_error"))
        << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

// Ids from a hostile record (or link) that would steer the request to another
// endpoint: refused before any request, naming the id's role, not its text.
TEST_F(VaultApiTest, PathIdsMustBePlainTextOrIntegers) {
  struct {
    Json id;
    std::string failure;
  } cases[] = {
      {"../../jobs/CheckinCredentials?", "the target id is not a plain id"},
      {"42/../../admin", "the target id is not a plain id"},
      {"42?x=1", "the target id is not a plain id"},
      {"4%2F2", "the target id is not a plain id"},
      {"..", "the target id is not a plain id"},
      {"", "the target id is not a plain id"},
      {"42\r\nX-Evil: 1", "the target id is not a plain id"},
      {42.5, "the target id is neither a text nor an integer"},
      {true, "the target id is neither a text nor an integer"},
      {Json::array({42}), "the target id is neither a text nor an integer"},
      {Json::object(), "the target id is neither a text nor an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    try {
      get_target(vault, c.id);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
  }
  try {
    get_account(vault, "7/../../jobs/LoginCheckoutCredentials");
    ADD_FAILURE() << "accepted";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "the account id is not a plain id");
  }
  EXPECT_TRUE(http.requests.empty());
}

// Hostile answers to every fatal call: each ends in the call's own failure
// message, not in a crash or a huge allocation.
TEST_F(VaultApiTest, DeepOrHugeAnswersEndInTheCallsFailure) {
  auto nested = [](std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Every call accepts an object with a "result" object; "x" holds the case.
  auto answer = [](const std::string& x) { return "{\"result\":{},\"x\":" + x + "}"; };
  const std::size_t kFrame = answer("").size();
  struct {
    std::string what;
    std::string body;
    std::string description;  // empty: accepted
  } cases[] = {
      {"64 levels", answer(nested(62, "{\"a\":1}")), ""},
      {"65 levels", answer(nested(63, "{\"a\":1}")), "the answer nests JSON deeper than 64 levels"},
      {"100000 levels", answer(nested(100000)), "the answer nests JSON deeper than 64 levels"},
      // Brackets inside strings are text, escaped quotes included.
      {"brackets in a string", answer("\"" + std::string(1000, '[') + "\\\"[\""), ""},
      {"exactly 1 MiB", answer("\"" + std::string(1024 * 1024 - kFrame - 2, 'x') + "\""), ""},
      {"one byte over 1 MiB", answer("\"" + std::string(1024 * 1024 - kFrame - 1, 'x') + "\""),
       "the answer is larger than 1048576 bytes"},
  };
  for (const auto& call : fatal_calls()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(call.name + ": " + c.what);
      http.reset();
      const std::string& body = c.body;
      http.on(call.method, call.path, 200, body);
      auto message = fatal_message_of([&] { call.call(*this); });
      if (c.description.empty()) {
        EXPECT_EQ(message, std::nullopt);
      } else {
        EXPECT_EQ(message, call.name + " failed, exception: " + c.description);
      }
    }
  }
}

TEST_F(VaultApiTest, QuotedErrorBodiesAreCutToAReadableLength) {
  const std::string euro = "\xe2\x82\xac";
  struct {
    std::string body;
    std::string quoted;
  } cases[] = {
      {std::string(2000, 'x'), std::string(2000, 'x')},
      {std::string(2001, 'x'), std::string(2000, 'x') + "…"},
      {std::string(20 * 1000 * 1000, 'x'), std::string(2000, 'x') + "…"},
      // A character that straddles the cut is left out whole.
      {std::string(1999, 'x') + euro + "tail", std::string(1999, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    http.reset();
    http.on("GET", "/api/whoami", 500, c.body);
    EXPECT_EQ(fatal_message_of([&] { get_user_data(vault); }),
              "get user data failed, status_code: 500, error: " + c.quoted);
    http.reset();
    http.on("POST", kCheckin, 500, c.body);
    auto done = checkin(vault, "7");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text,
              "checkin failed, status_code: 500, error: " + c.quoted);
  }
}

TEST_F(VaultApiTest, CheckoutWalksTheResultInOrder) {
  struct {
    std::string result;
    std::optional<std::string> password, key;
  } cases[] = {
      {R"({"password":"p"})", "p", std::nullopt},
      {R"({"private key":"k"})", std::nullopt, "k"},
      {R"({"ssh_cert":"c"})", std::nullopt, "c"},
      {R"({})", std::nullopt, std::nullopt},
      // Every type but "password" is a key; a later one replaces an earlier.
      {R"({"ssh key":"k1","password":"p","private key":"k2"})", "p", "k2"},
      {R"({"private key":"k2","ssh key":"k1"})", std::nullopt, "k1"},
      {R"({"password":""})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    http.reset();
    http.on("POST", kCheckout, 200, R"({"result":)" + c.result + "}");
    CheckedOutCredentials creds = checkout();
    EXPECT_EQ(creds.password, c.password);
    EXPECT_EQ(creds.priv_key, c.key);
  }
}

TEST_F(VaultApiTest, CheckoutAnswerWithoutResultObjectIsFatal) {
  for (std::string body : {R"({"results":{"password":"p"}})", R"({"result":["p"]})",
                           R"({"result":null})", R"(["result"])", "null"}) {
    SCOPED_TRACE(body);
    http.reset();
    http.on("POST", kCheckout, 200, body);
    auto message = fatal_message_of([&] { checkout(); });
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("checkout failed, exception: ")) << *message;
  }
}

TEST_F(VaultApiTest, CheckoutBodyAsksForExclusiveDurationOnlyForExclusiveOnly) {
  struct {
    Json account, target, body;
  } cases[] = {
      {{{"id", 7}},
       {{"permitted_checkout_types", "exclusive only"}, {"max_exclusive_duration", 3600}},
       {{"account", 7}, {"exclusive_duration", 3600}}},
      // Fields go as the records give them.
      {{{"id", "a-7"}},
       {{"permitted_checkout_types", "exclusive only"}, {"max_exclusive_duration", "1h"}},
       {{"account", "a-7"}, {"exclusive_duration", "1h"}}},
      {{{"id", 7}},
       {{"permitted_checkout_types", "any"}, {"max_exclusive_duration", 3600}},
       {{"account", 7}}},
      {{{"id", 7}}, {{"permitted_checkout_types", "Exclusive Only"}}, {{"account", 7}}},
      {{{"id", 7}}, {{"permitted_checkout_types", nullptr}}, {{"account", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump());
    http.reset();
    http.on("POST", kCheckout, 200, R"({"result":{}})");
    account = c.account;
    target = c.target;
    checkout();
    EXPECT_EQ(only_body(), c.body);
  }
}

TEST_F(VaultApiTest, CheckoutWithoutItsBodyFieldsFailsBeforeAnyRequest) {
  struct {
    std::string what;
    std::optional<Json> account;
    Json target;
  } cases[] = {
      {"no account record", std::nullopt, {{"permitted_checkout_types", "any"}}},
      {"account without id", Json{{"name", "root"}}, {{"permitted_checkout_types", "any"}}},
      {"account not an object", Json::array({7}), {{"permitted_checkout_types", "any"}}},
      {"target without checkout types", Json{{"id", 7}}, Json::object()},
      {"exclusive without duration",
       Json{{"id", 7}},
       {{"permitted_checkout_types", "exclusive only"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AccountRecord> account_record;
    if (c.account) account_record.emplace(*c.account);
    EXPECT_THROW(check_out_credentials(vault, account_record ? &*account_record : nullptr,
                                       TargetRecord(c.target), "AGENT"),
                 Failure);
  }
  EXPECT_TRUE(http.requests.empty());
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

// A 4xx is the vault's clear no, which asking again would not change.
TEST_F(VaultApiTest, OnlyA4xxCheckinIsARefusal) {
  for (long status : {400L, 404L, 409L, 499L, 500L, 503L, 302L}) {
    SCOPED_TRACE(status);
    http.reset();
    http.on("POST", kCheckin, status, "no");
    auto done = checkin(vault, "7");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().refused, status >= 400 && status < 500);
  }
}

TEST_F(VaultApiTest, CheckinFailureIsToldAndTheRunGoesOn) {
  http.on("POST", kCheckin, 500, "boom");
  http.fail("POST", kCheckin, "Operation timed out");
  http.on("POST", kCheckin, 200, "");
  tl::expected<void, CheckinFailure> results[3];
  for (auto& result : results) {
    EXPECT_EQ(fatal_message_of([&] { result = checkin(vault, "7"); }), std::nullopt);
  }
  ASSERT_TRUE(!results[0] && !results[1]);
  EXPECT_EQ(results[0].error().text, "checkin failed, status_code: 500, error: boom");
  EXPECT_FALSE(results[0].error().refused);
  EXPECT_EQ(results[1].error().text, "checkin failed, exception: Operation timed out");
  EXPECT_FALSE(results[1].error().refused);
  EXPECT_TRUE(results[2].has_value());
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

// The reads asked for ahead are the very requests their calls then make
// (a client matches them exactly), and only those today's order makes.
TEST_F(VaultApiTest, PrefetchedReadsAreTheRequestsTheirCallsMake) {
  struct Row {
    std::optional<std::string> account_id;
    Json target_id;
    std::vector<std::string> paths;  // asked for ahead, in the calls' order
  };
  const std::string whoami = "/api/whoami", settings = "/api/vexo_settings";
  const std::vector<Row> rows = {
      {"7", nullptr, {whoami, kAccountPath, settings}},
      {"7", "3", {whoami, kAccountPath, "/api/targets/3", settings}},
      {"7", "", {whoami, kAccountPath, settings}},
      {std::nullopt, "3", {whoami, "/api/targets/3", settings}},
      {"", "3", {whoami, "/api/targets/3", settings}},
      {"0", "0", {whoami, "/api/accounts/0?_expand_target=false&_expand_effective_acl=false",
                  "/api/targets/0", settings}},
      // An id its call refuses is not asked for; that call fails in turn.
      {"../7", "3", {whoami, "/api/targets/3", settings}},
      {"7", "3\r\nX: y", {whoami, kAccountPath, settings}},
      // No account, no target: the run stops after who am I.
      {std::nullopt, nullptr, {}},
      {"", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.account_id.value_or("(none)") + " / " + row.target_id.dump());
    http.reset();
    prefetch_reads(vault, row.account_id, row.target_id);
    ASSERT_EQ(http.prefetches.size(), row.paths.empty() ? 0u : 1u);
    if (row.paths.empty()) continue;
    const auto& asked = http.prefetches[0].requests;
    std::vector<std::string> paths;
    for (const auto& r : asked) {
      EXPECT_EQ(r.method, HttpMethod::get);
      paths.push_back(r.url.substr(std::string("http://vault").size()));
    }
    EXPECT_EQ(paths, row.paths);

    // The calls themselves, answered: each request equals the one asked.
    http.on("GET", whoami, 200, "{}");
    http.on("GET", settings, 200, "{}");
    for (const auto& path : row.paths) http.on("GET", path, 200, "{}");
    get_user_data(vault);
    if (row.account_id && !row.account_id->empty()) {
      try {
        get_account(vault, *row.account_id);
      } catch (const Failure&) {
      }
    }
    if (json_truthy(row.target_id)) {
      try {
        get_target(vault, row.target_id);
      } catch (const Failure&) {
      }
    }
    get_gateway_settings(vault, std::nullopt, "default");
    ASSERT_EQ(http.requests.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_TRUE(fakes::same_request(http.requests[i], asked[i])) << http.requests[i].url;
    }
  }
}

TEST(JsonTruthyTest, Table) {
  struct {
    Json value;
    bool truthy;
  } cases[] = {
      {true, true},
      {false, false},
      {nullptr, false},
      {0, false},
      {1, true},
      {-1, true},
      {0u, false},
      {3u, true},
      {0.0, false},
      {-0.0, false},
      {0.5, true},
      {"", false},
      {"false", true},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json{{"a", false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_truthy(c.value), c.truthy);
  }
}

TEST(IdTextTest, TextsLetterForLetterNumbersInDecimal) {
  EXPECT_EQ(id_text(Json("t-9")), "t-9");
  EXPECT_EQ(id_text(Json("")), "");
  EXPECT_EQ(id_text(Json(42)), "42");
  EXPECT_EQ(id_text(Json(-3)), "-3");
}

}  // namespace
}  // namespace gatehop
