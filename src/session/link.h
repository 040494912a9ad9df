// Decoding of the launcher's one argument, a vexo:// link, into the launch
// parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace gatehop {

inline constexpr std::string_view kLinkMarker = "vexo://";
inline constexpr char kArgumentSeparator = '+';

struct LaunchParams {
  std::string keystow_url;
  Secret token;
  std::optional<std::string> account_id;
  std::optional<std::string> target_id;
  bool transparent_credential = false;
  bool need_cert_verification = true;
};

// The launch parameters of `link`. Missing parameters, and a vault the
// deployment settings do not allow, are fatal errors (FatalError); a
// malformed link raises Failure.
LaunchParams parse_args(std::string_view link);

struct DeploymentSettings;

// The fatal message for a link that the installation's VAULT_ORIGINS or
// REQUIRE_CERT_VERIFICATION refuse, or nullopt. No settings: no refusal.
std::optional<std::string> vault_policy_refusal(const LaunchParams& params,
                                                const DeploymentSettings* settings);

// The parameter text of a payload: returned as is when it holds "+",
// otherwise hex-decoded, decrypted with the link key and cut at "++".
std::string decrypt_args(std::string_view payload);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace gatehop
