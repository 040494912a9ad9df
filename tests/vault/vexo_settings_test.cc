#include "vault/vexo_settings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_http.h"
#include "fakes/fatal.h"

namespace gatehop {
namespace {

using fakes::fatal_message_of;
using fakes::ScopedRecordingDialogs;

// The four results in their order, for comparing whole.
Json as_array(const GatewaySettings& s) {
  return Json::array(
      {s.explicit_localhost, s.through_gateway, s.gateway_auth_enabled, s.send_gateway_token});
}

const Json kNoGateway = Json::array({false, nullptr, false, false});

// A record with distinct values under every gateway key, so the result shows
// which keys were read.
Json with_gateways(Json use_brelt) {
  return {{"USE_BRELT", use_brelt},
          {"SSH_THROUGH_GATEWAY", "ssh-gw"},
          {"SSH_GATEWAY_AUTH_ENABLED", "ssh-auth"},
          {"RDP_THROUGH_GATEWAY", "rdp-gw"},
          {"RDP_GATEWAY_AUTH_ENABLED", "rdp-auth"},
          {"USE_TOKEN", "token"}};
}

const Json kSsh = Json::array({false, "ssh-gw", "ssh-auth", "token"});
const Json kRdp = Json::array({false, "rdp-gw", "rdp-auth", "token"});

TEST(InterpretVexoSettingsTest, Table) {
  const std::optional<Protocol> ssh = Protocol::ssh, rdp = Protocol::rdp, none;
  struct {
    std::string what;
    Json record;
    std::optional<Protocol> protocol;
    Json target_use_brelt;
    Json expected;
    bool prints_on_target;
  } cases[] = {
      {"nothing set", Json::object(), ssh, "default", kNoGateway, false},
      {"explicit localhost without gateway",
       {{"VEXO_EXPLICIT_LOCALHOST", true}},
       ssh,
       "default",
       Json::array({true, nullptr, false, false}),
       false},
      {"null kept as given",
       {{"VEXO_EXPLICIT_LOCALHOST", nullptr}},
       ssh,
       "default",
       Json::array({nullptr, nullptr, false, false}),
       false},
      {"true for ssh", with_gateways(true), ssh, "default", kSsh, false},
      {"true for rdp", with_gateways(true), rdp, "default", kRdp, false},
      {"yes without protocol", with_gateways("yes"), none, "default", kSsh, false},
      {"yes for ahk", with_gateways("yes"), Protocol::ahk, "default", kSsh, false},
      {"false", with_gateways(false), ssh, "default", kNoGateway, false},
      {"no", with_gateways("no"), ssh, "default", kNoGateway, false},
      {"numeric 0", with_gateways("0"), ssh, "default", kNoGateway, false},
      {"numeric 2", with_gateways("2"), ssh, "default", kSsh, false},
      {"leading zeros", with_gateways("007"), rdp, "default", kRdp, false},
      {"zeros only", with_gateways("000"), ssh, "default", kNoGateway, false},
      {"space is not numeric", with_gateways(" 1"), ssh, "default", kNoGateway, false},
      {"sign is not numeric", with_gateways("+1"), ssh, "default", kNoGateway, false},
      {"capital Yes", with_gateways("Yes"), ssh, "default", kNoGateway, false},
      {"capital YES", with_gateways("YES"), ssh, "default", kNoGateway, false},
      {"on target, target yes", with_gateways("on target"), ssh, "yes", kSsh, true},
      {"on target, target default", with_gateways("on target"), ssh, "default", kNoGateway, false},
      {"on target, target no", with_gateways("on target"), ssh, "no", kNoGateway, true},
      // The target's value is not converted: only the text "yes" counts.
      {"on target, target true", with_gateways("on target"), ssh, true, kNoGateway, true},
      {"on target, target 1", with_gateways("on target"), ssh, "1", kNoGateway, true},
      {"on target, target null", with_gateways("on target"), ssh, nullptr, kNoGateway, true},
      {"ON TARGET is not on target", with_gateways("ON TARGET"), ssh, "yes", kNoGateway, false},
      {"rdp without address",
       {{"USE_BRELT", "yes"}, {"RDP_GATEWAY_AUTH_ENABLED", true}, {"USE_TOKEN", 1}},
       rdp,
       "default",
       Json::array({false, nullptr, true, 1}),
       false},
      {"flags taken as sent",
       {{"USE_BRELT", "yes"}, {"USE_TOKEN", "false"}, {"VEXO_EXPLICIT_LOCALHOST", "no"}},
       ssh,
       "default",
       Json::array({"no", nullptr, false, "false"}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    auto settings = interpret_vexo_settings(c.record, c.protocol, c.target_use_brelt, out);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(as_array(*settings), c.expected);
    EXPECT_EQ(out.str(), c.prints_on_target ? "ON TARGET\n" : "");
  }
}

TEST(InterpretVexoSettingsTest, RejectsUnusableRecords) {
  const std::string not_an_object = "the settings are not a JSON object";
  const std::string bad_use = "USE_BRELT must be a boolean or a text";
  struct {
    Json record;
    std::string why;
  } cases[] = {{{{"USE_BRELT", nullptr}}, bad_use},
               {{{"USE_BRELT", 1}}, bad_use},
               {{{"USE_BRELT", 0.0}}, bad_use},
               {{{"USE_BRELT", Json::array()}}, bad_use},
               {{{"USE_BRELT", Json::object()}}, bad_use},
               {Json::array(), not_an_object},
               {Json("yes"), not_an_object},
               {Json(nullptr), not_an_object}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    std::ostringstream out;
    auto settings = interpret_vexo_settings(c.record, Protocol::ssh, "default", out);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.why);
  }
}

// The gateway address goes into the clients' options (FreeRDP 3 splits its
// /gateway: value at ",") and login destinations: only a host with an
// optional port passes, for either protocol.
TEST(InterpretVexoSettingsTest, GatewayAddressIsAHostWithAnOptionalPort) {
  const char* accepted[] = {"gw.example", "gw.example:443", "GW-1.corp.example:3391",
                            "10.0.0.1", "10.0.0.1:8443", "gw_a", "[fe80::1]", "[::1]:443", "5gw"};
  const Json refused[] = {
      "gw.example,usage-method:none", "gw.example,u:x", "gw.example,p:x",
      "gw.example,bearer:x", "gw.example:443,type:rpc", "gw.example:443,", "gw example",
      "gw.example\n", "gw.example\r", "gw\t", "-oProxyCommand=x", ".gw", "gw.example:",
      "gw.example:0", "gw.example:65536", "gw.example:44x", "gw.example:443:1",
      "user@gw.example", "gw.example/path", "gw.example;x", "gw%2c", "::1", "[::1", "[::1]x",
      "[gw.example]:443", "[]", ":443", "g\u00e9.example", std::string("gw\0x", 4),
      std::string(254, 'a'), 5, true, Json::array({"gw"}), Json::object({{"g", "gw"}})};
  for (auto protocol : {Protocol::rdp, Protocol::ssh}) {
    const char* key = protocol == Protocol::rdp ? "RDP_THROUGH_GATEWAY" : "SSH_THROUGH_GATEWAY";
    for (const char* address : accepted) {
      SCOPED_TRACE(address);
      std::ostringstream out;
      Json record = {{"USE_BRELT", "yes"}, {key, address}};
      auto settings = interpret_vexo_settings(record, protocol, "default", out);
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(settings->through_gateway, address);
    }
    for (const auto& address : refused) {
      SCOPED_TRACE(address.dump());
      std::ostringstream out;
      Json record = {{"USE_BRELT", "yes"}, {key, address}};
      auto settings = interpret_vexo_settings(record, protocol, "default", out);
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), "the gateway address is not a host name with an optional port");
      // Not looked at when no gateway is used.
      record["USE_BRELT"] = "no";
      EXPECT_TRUE(interpret_vexo_settings(record, protocol, "default", out));
    }
  }
  // No address at all (absent, null, empty) is no gateway, not a refusal.
  for (const Json& none : {Json(nullptr), Json(""), Json(false)}) {
    std::ostringstream out;
    Json record = {{"USE_BRELT", "yes"}, {"RDP_THROUGH_GATEWAY", none}};
    EXPECT_TRUE(interpret_vexo_settings(record, Protocol::rdp, "default", out));
  }
}

class GetVexoSettingsTest : public ::testing::Test {
 protected:
  std::optional<std::string> fetch() {
    return fatal_message_of([&] { result = get_gateway_settings(vault, Protocol::ssh, "yes"); });
  }

  ScopedRecordingDialogs guard;
  fakes::FakeHttp http;
  VaultEndpoint vault{http, "http://vault", "T", false};
  GatewaySettings result;
};

TEST_F(GetVexoSettingsTest, FetchesAndPrintsOnTarget) {
  http.on("GET", "/api/vexo_settings", 200, with_gateways("on target").dump());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ON TARGET\n");
  EXPECT_EQ(as_array(result), kSsh);
  ASSERT_EQ(http.requests.size(), 1u);
  const HttpRequest& r = http.requests[0];
  EXPECT_EQ(r.method, HttpMethod::get);
  EXPECT_EQ(r.url, "http://vault/api/vexo_settings");
  EXPECT_EQ(r.headers, (HttpHeaders{{"Authorization", "Bearer T"}, {"Agent-auth", "null"}}));
  EXPECT_EQ(r.json_body, std::nullopt);
  EXPECT_FALSE(r.verify_cert);
}

TEST_F(GetVexoSettingsTest, FailuresAreFatal) {
  http.on("GET", "/api/vexo_settings", 204, "");
  EXPECT_EQ(fetch(), "get brelt settings failed, status_code: 204, error: ");

  http.reset();
  http.fail("GET", "/api/vexo_settings", "SSL certificate problem");
  EXPECT_EQ(fetch(), "get brelt settings failed, exception: SSL certificate problem");

  for (std::string body : {R"({"USE_BRELT":null})", R"({"USE_BRELT":1})", "[]", "<html>",
                           R"({"USE_BRELT":"yes","SSH_THROUGH_GATEWAY":"gw,usage-method:none"})"}) {
    SCOPED_TRACE(body);
    http.reset();
    http.on("GET", "/api/vexo_settings", 200, body);
    auto message = fetch().value_or("");
    EXPECT_TRUE(message.starts_with("get brelt settings failed, exception: ")) << message;
  }
}

}  // namespace
}  // namespace gatehop
