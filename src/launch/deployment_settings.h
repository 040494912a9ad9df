// The cipher keys shared with the vault, installed by the administrator in a
// settings file (GATEHOP_SETTINGS, default /etc/vexo/gatehop.conf).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace gatehop {

inline constexpr const char* kDefaultSettingsPath = "/etc/vexo/gatehop.conf";

struct DeploymentSettings {
  std::string vexo_secret;       // link key, 16 bytes
  std::string agent_secret;      // agent-token key, 16 bytes
  std::string agent_nonce;       // 12 bytes (24 hex digits in the file)
  std::string agent_identifier;  // 16 characters put before each agent token
  ~DeploymentSettings();
};

// Parses the file's text. Returns the settings, or a message naming `path`
// and the offending setting (never a key's value).
std::variant<DeploymentSettings, std::string> parse_deployment_settings(std::string_view text,
                                                                        const std::string& path);

// The path in GATEHOP_SETTINGS, or the default.
std::string deployment_settings_path();

// Loads the settings on first use; any problem is a fatal error.
const DeploymentSettings& deployment_settings();

}  // namespace gatehop
