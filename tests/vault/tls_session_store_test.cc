#include "vault/tls_session_store.h"

#include <gtest/gtest.h>

#include "vault/connection_options.h"

namespace gatehop {
namespace {

TEST(TlsSessionStoreTest, SessionsComeBackOnlyForTheirBindingAndWhileValid) {
  const std::vector<KeptTlsSession> kept{{std::string("\x01\x02", 2), std::string("\0ab", 3), 2000},
                                         {"hmac", "data", 0},
                                         {"old", "expired", 1000}};
  const std::string text = format_tls_sessions("bound", kept);
  auto back = parse_tls_sessions(text, "bound", 1500);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].shmac, std::string("\x01\x02", 2));
  EXPECT_EQ(back[0].data, std::string("\0ab", 3));
  EXPECT_EQ(back[1].valid_until, 0);

  struct {
    std::string what;
    std::string text;
  } refused[] = {
      {"another vault, proxy or authority", format_tls_sessions("other", kept)},
      {"no header", "bound\n0 00 00\n"},
      {"another format", "vexo-tls-sessions 2\nbound\n0 00 00\n"},
      {"not hexadecimal", "vexo-tls-sessions 1\nbound\n0 zz 00\n"},
      {"a field too many", "vexo-tls-sessions 1\nbound\n0 00 00 00\n"},
      {"an empty session", "vexo-tls-sessions 1\nbound\n0 00 \n"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(parse_tls_sessions(c.text, "bound", 1500).empty());
  }
}

// Sessions of one vault, proxy and set of authorities are never offered on
// a connection that differs in any of them.
TEST(TlsSessionStoreTest, BindingFollowsOriginProxyAndAuthorities) {
  ConnectionPlan plan;
  plan.origin = "https://vault.corp:443";
  const std::string base = tls_session_binding(plan);
  EXPECT_EQ(base.size(), 64u);
  ConnectionPlan other_origin = plan;
  other_origin.origin = "https://vault.corp:8443";
  ConnectionPlan other_proxy = plan;
  other_proxy.proxy.proxy = "http://proxy:3128";
  ConnectionPlan other_ca = plan;
  other_ca.ca_file = "/etc/vexo/ca.pem";
  other_ca.ca_pem = "PEM";
  for (const ConnectionPlan* p : {&other_origin, &other_proxy, &other_ca}) {
    EXPECT_NE(tls_session_binding(*p), base);
  }
  EXPECT_EQ(tls_session_binding(plan), base);
}

}  // namespace
}  // namespace gatehop
