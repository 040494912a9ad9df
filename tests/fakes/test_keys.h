// The deployment settings the test binary runs with:
// fakes/test_settings_environment.cc writes them to a file and points
// GATEHOP_SETTINGS at it before any test runs.
#pragma once

#include <string>
#include <string_view>

#include "crypto/cipher.h"

namespace gatehop::fakes {

inline constexpr std::string_view kTestLinkKey = "link-key-0123456";
inline constexpr std::string_view kTestAgentKey = "agent-key-abcdef";
inline constexpr std::string_view kTestNonceHex = "a1b2c3d4e5f60718293a4b5c";
inline constexpr std::string_view kTestAgentIdentifier = "GATEHOP-TEST-ID1";

inline std::string test_settings_text() {
  return "# keys for the unit tests\n"
         "VEXO_SECRET=" +
         std::string(kTestLinkKey) +
         "\n"
         "AGENT_SECRET=" +
         std::string(kTestAgentKey) +
         "\n"
         "AGENT_NONCE=" +
         std::string(kTestNonceHex) +
         "\n"
         "AGENT_IDENTIFIER=" +
         std::string(kTestAgentIdentifier) + "\n";
}

inline std::string test_nonce() { return *hex_decode(kTestNonceHex); }

// A link payload as the vault makes it: the parameter text encrypted with the
// link key, in hexadecimal.
inline std::string encrypted_payload(std::string_view parameter_text) {
  return hex_encode(apply_keystream(kTestLinkKey, test_nonce(), parameter_text));
}

}  // namespace gatehop::fakes
