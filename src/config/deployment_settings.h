// The cipher keys shared with the vault, installed by the administrator in a
// settings file (GATEHOP_SETTINGS, default /etc/vexo/gatehop.conf).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/secret.h"
#include "config/vault_origins.h"

namespace gatehop {

inline constexpr const char* kDefaultSettingsPath = "/etc/vexo/gatehop.conf";

struct DeploymentSettings {
  // Keys: wiped when they go.
  WipingString vexo_secret;       // link key, 16 bytes
  WipingString agent_secret;      // agent-token key, 16 bytes
  WipingString agent_nonce;       // 12 bytes (24 hex digits in the file)
  WipingString agent_identifier;  // 16 characters put before each agent token
  // The vaults that links may name (VAULT_ORIGINS); nullopt: any vault.
  std::optional<std::vector<Origin>> vault_origins;
  // REQUIRE_CERT_VERIFICATION=yes: a link cannot turn verification off.
  bool require_cert_verification = false;
  // PROXY: the vault's proxy URL, or "DIRECT" for none; nullopt: the
  // environment's, else the desktop's.
  std::optional<std::string> proxy;
  // CA_FILE: the PEM bundle that replaces the system's authorities for the
  // vault; nullopt: the system's.
  std::optional<std::string> ca_file;
};

// The keys every settings file must hold, in the order they are checked.
inline constexpr const char* kRequiredSettings[] = {"VEXO_SECRET", "AGENT_SECRET",
                                                    "AGENT_IDENTIFIER", "AGENT_NONCE"};

// A proxy as PROXY names it: scheme http, https or socks5h (the proxy
// resolves the vault's name), a host name or address, a port; never a user
// name or password, which would sit in a file others may read.
struct ProxyUrl {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  int port = 0;
  std::string text() const;  // scheme://host:port
};
std::optional<ProxyUrl> parse_proxy_url(std::string_view text);

// The NAME=value lines of a settings file; the values are wiped when it goes.
struct SettingLines {
  // The values are keys: wiped on every way out, errors included.
  std::map<std::string, WipingString> values;
};

// Reads the file's text into `lines` (a leading UTF-8 byte-order mark is
// skipped; blank lines and "#" lines are not settings). Returns "" or a
// message naming `path` and the first line that is not NAME=value.
std::string read_setting_lines(std::string_view text, const std::string& path,
                               SettingLines& lines);

// What is wrong with `value` as the setting `name` ("must be 16 ASCII
// characters"), never quoting it; "" when it is well formed, and for a name
// the launcher does not read.
std::string setting_value_problem(std::string_view name, std::string_view value);

// Parses the file's text (a leading UTF-8 byte-order mark is skipped).
// Returns the settings, or a message naming `path` and the offending setting
// (never a value).
tl::expected<DeploymentSettings, std::string> parse_deployment_settings(std::string_view text,
                                                                        const std::string& path);

// The path in GATEHOP_SETTINGS, or the default.
std::string deployment_settings_path();

// Why a settings file with this owner and mode must not be trusted, or ""
// when it is safe: anyone who can write it can swap the keys and the vault
// origins. Root and the user running the launcher may own it; nobody else
// may be able to write it.
std::string settings_file_ownership_problem(const std::string& path, uid_t owner, mode_t mode,
                                            uid_t running_user);
// The parts of that text: why ("can be written by other users"), "" when
// safe; and how to make the file safe.
std::string settings_file_ownership_reason(uid_t owner, mode_t mode, uid_t running_user);
std::string settings_file_ownership_fix(const std::string& path);

// Loads the settings on first use; any problem is a fatal error.
const DeploymentSettings& deployment_settings();

// The settings, or nullptr when the settings file does not exist. A file that
// exists is loaded as by deployment_settings(), problems being fatal.
const DeploymentSettings* deployment_settings_if_present();

}  // namespace gatehop
