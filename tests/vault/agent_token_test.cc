#include "vault/agent_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/cipher.h"
#include "fakes/test_keys.h"

namespace gatehop {
namespace {

DeploymentSettings test_keys() {
  DeploymentSettings keys;
  keys.vexo_secret = fakes::kTestLinkKey;
  keys.agent_secret = std::string(fakes::kTestAgentKey);
  keys.agent_nonce = fakes::test_nonce();
  keys.agent_identifier = std::string(fakes::kTestAgentIdentifier);
  return keys;
}

// The message inside a token, decrypted with the agent key.
std::string message_of(const std::string& token) {
  EXPECT_EQ(token.substr(0, 16), fakes::kTestAgentIdentifier);
  auto sealed = hex_decode(token.substr(16));
  EXPECT_TRUE(sealed) << token;
  return apply_keystream(fakes::kTestAgentKey, fakes::test_nonce(), sealed.value_or(""));
}

TEST(FormatTokenTimeTest, ShortestRoundTripPositional) {
  struct {
    double seconds;
    std::string text;
  } cases[] = {
      {1700000000.0, "1700000000.0"},
      {1700000000.5, "1700000000.5"},
      {1700000000.25, "1700000000.25"},
      {1712345678.1234567, "1712345678.1234567"},
      {1712345678.9, "1712345678.9"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},  // never an exponent
      {1e16, "10000000000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_token_time(c.seconds), c.text);
  }
}

TEST(FormatTokenTimeTest, ReadsBackToTheSameDouble) {
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (double t : {now, now + 0.001, now + 1e-6}) {
    std::string text = format_token_time(t);
    EXPECT_EQ(std::stod(text), t) << text;
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
  }
}

TEST(AgentTokenTest, DecryptsToTheMessage) {
  std::string token = build_agent_token("alice", "ldap", "CORP", 1700000000.5, test_keys());
  EXPECT_EQ(message_of(token), "un:alice iss:ldap dom:CORP ua:vexo rt:1700000000.5 ");
  // Lowercase hex, two digits per message byte.
  EXPECT_EQ(token.size(), 16 + 2 * message_of(token).size());
  EXPECT_EQ(token.substr(16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AgentTokenTest, FieldsGoInUnchanged) {
  // Non-ASCII letters count by their UTF-8 bytes; a space is not escaped.
  std::string token = build_agent_token("J\xc3\xbcrgen M", "a d", "", 1700000000.0, test_keys());
  std::string message = message_of(token);
  EXPECT_EQ(message, "un:J\xc3\xbcrgen M iss:a d dom: ua:vexo rt:1700000000.0 ");
  EXPECT_EQ(token.size(), 16 + 2 * message.size());
}

// A fixed nonce: equal message prefixes give equal token prefixes.
TEST(AgentTokenTest, TokensOfOneUserDifferOnlyWhereTheTimeDoes) {
  auto keys = test_keys();
  std::string a = build_agent_token("alice", "ldap", "CORP", 1700000000.25, keys);
  std::string b = build_agent_token("alice", "ldap", "CORP", 1700000009.75, keys);
  std::string prefix = "un:alice iss:ldap dom:CORP ua:vexo rt:170000000";
  std::size_t same = 16 + 2 * prefix.size();
  EXPECT_EQ(a.substr(0, same), b.substr(0, same));
  EXPECT_NE(a.substr(same, 2), b.substr(same, 2));
}

TEST(AgentTokenTest, CreateUsesTheClockAndTheDeploymentSettings) {
  double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string message = message_of(create_agent_token("bob", "ad", "EXAMPLE"));
  double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const std::string head = "un:bob iss:ad dom:EXAMPLE ua:vexo rt:";
  ASSERT_TRUE(message.starts_with(head)) << message;
  ASSERT_TRUE(message.ends_with(" ")) << message;
  std::string time = message.substr(head.size(), message.size() - head.size() - 1);
  EXPECT_NE(time.find('.'), std::string::npos);
  double t = std::stod(time);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace gatehop
