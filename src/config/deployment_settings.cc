#include "config/deployment_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/fatal_error.h"
#include "base/files.h"
#include "base/link_values.h"
#include "base/text.h"
#include "crypto/cipher.h"

namespace gatehop {
namespace {

// The names read_setting_lines accepts. A name added here also belongs in kSettingList, in
// setting_value_problem and in kRequiredSettings or kOptionalSettings: parse_deployment_settings
// checks values by those two lists, so a name in neither would be taken unchecked.
constexpr const char* kSettingNames[] = {"VEXO_SECRET",   "AGENT_SECRET",
                                         "AGENT_NONCE",   "AGENT_IDENTIFIER",
                                         "VAULT_ORIGINS", "REQUIRE_CERT_VERIFICATION",
                                         "PROXY",         "CA_FILE"};
constexpr const char* kSettingList =
    "VEXO_SECRET, AGENT_SECRET, AGENT_NONCE, AGENT_IDENTIFIER, VAULT_ORIGINS, "
    "REQUIRE_CERT_VERIFICATION, PROXY, CA_FILE";
// The settings a file may leave out, checked when present.
constexpr const char* kOptionalSettings[] = {"VAULT_ORIGINS", "REQUIRE_CERT_VERIFICATION", "PROXY",
                                             "CA_FILE"};

// Decides whether an unknown name may be quoted in a message: "VAULT_ORIGIN" may, while "my key"
// (a space), an empty name or one over 40 characters may not.
bool is_name_like(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (unsigned char c : s)
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_') {
      return false;
    }
  return true;
}

}  // namespace

std::string read_setting_lines(std::string_view text, const std::string& path,
                               SettingLines& lines) {
  // Some editors start a UTF-8 file with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A line the launcher does not understand is refused rather than skipped:
  // a misspelled VAULT_ORIGINS would leave the policy off without a word,
  // and of two VAULT_ORIGINS lines neither can be taken for the meant one.
  std::map<std::string, std::size_t> line_of;
  std::size_t line_no = 0;
  Lines all(text);
  while (auto raw = all.next()) {
    std::string_view line = trim_whitespace(*raw);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    const std::string at_line = "settings file " + path + ": line " + std::to_string(line_no);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return at_line + " is not NAME=value";
    std::string name(trim_whitespace(line.substr(0, eq)));
    if (std::find(std::begin(kSettingNames), std::end(kSettingNames), name) ==
        std::end(kSettingNames)) {
      // The name is shown only when it could be nothing but a name: a line
      // that is not one may hold part of a key.
      return at_line + (is_name_like(name) ? " sets " + name + ", which is not a setting"
                                           : " does not start with a setting name") +
             " (the settings are " + kSettingList + ")";
    }
    if (auto first = line_of.find(name); first != line_of.end()) {
      return at_line + " sets " + name + " again (first set on line " +
             std::to_string(first->second) + ")";
    }
    line_of[name] = line_no;
    lines.values[name] = WipingString(trim_whitespace(line.substr(eq + 1)));
  }
  return {};
}

std::string setting_value_problem(std::string_view name, std::string_view value) {
  if (name == "VEXO_SECRET" || name == "AGENT_SECRET" || name == "AGENT_IDENTIFIER") {
    if (value.size() != 16 || !is_printable_ascii(value)) return "must be 16 ASCII characters";
  } else if (name == "AGENT_NONCE") {
    auto bytes = value.size() == 2 * kCipherNonceSize ? hex_decode(value) : std::nullopt;
    if (!bytes) return "must be 24 hexadecimal digits";
    const Secret decoded(std::move(*bytes));  // wiped as it goes
  } else if (name == "VAULT_ORIGINS") {
    if (!parse_origin_list(value)) return "must be a comma-separated list of scheme://host[:port]";
  } else if (name == "REQUIRE_CERT_VERIFICATION") {
    if (value != "yes" && value != "no") return "must be yes or no";
  } else if (name == "PROXY") {
    if (value != "DIRECT" && !parse_proxy_url(value)) {
      return "must be DIRECT or http://, https:// or socks5h:// with host:port and nothing more "
             "(no user name or password)";
    }
  } else if (name == "CA_FILE") {
    if (!value.starts_with('/') || has_control_character(value)) {
      return "must be an absolute path";
    }
  }
  return {};
}

tl::expected<DeploymentSettings, std::string> parse_deployment_settings(std::string_view text,
                                                                        const std::string& path) {
  // The values are keys: wiped on every way out, errors included.
  SettingLines lines;
  if (auto err = read_setting_lines(text, path, lines); !err.empty()) {
    return tl::unexpected(std::move(err));
  }
  const auto& values = lines.values;
  auto problem = [&](const char* name, const std::string& what) {
    return tl::unexpected("settings file " + path + ": " + name + " " + what);
  };
  for (const char* name : kRequiredSettings) {
    auto it = values.find(name);
    if (it == values.end()) return problem(name, "is missing");
    if (auto what = setting_value_problem(name, it->second); !what.empty()) {
      return problem(name, what);
    }
  }
  for (const char* name : kOptionalSettings) {
    auto it = values.find(name);
    if (it == values.end()) continue;
    if (auto what = setting_value_problem(name, it->second); !what.empty()) {
      return problem(name, what);
    }
  }

  DeploymentSettings settings;
  settings.vexo_secret = values.at("VEXO_SECRET");
  settings.agent_secret = values.at("AGENT_SECRET");
  settings.agent_identifier = values.at("AGENT_IDENTIFIER");
  const Secret nonce(std::move(*hex_decode(values.at("AGENT_NONCE"))));
  settings.agent_nonce = nonce.text();
  if (auto origins = values.find("VAULT_ORIGINS"); origins != values.end()) {
    settings.vault_origins = parse_origin_list(origins->second);
  }
  if (auto require = values.find("REQUIRE_CERT_VERIFICATION"); require != values.end()) {
    settings.require_cert_verification = require->second == "yes";
  }
  if (auto proxy = values.find("PROXY"); proxy != values.end()) settings.proxy = proxy->second;
  if (auto ca = values.find("CA_FILE"); ca != values.end()) settings.ca_file = ca->second;
  return settings;
}

std::optional<ProxyUrl> parse_proxy_url(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  ProxyUrl url;
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5h") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // host:port and nothing else: no user name or password, path or query.
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 2);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    // Refuses "[]", which the loop above lets through as it has no characters to look at.
    if (host.size() < 3) return std::nullopt;
  } else {
    // With the last colon as the split, a bare IPv6 address such as "::1:80" leaves "::1" as host,
    // and its colons are refused below; so is the "@" after a user name.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    }
  }
  // Five digits at most keep the number at 99999 or less, so it cannot overflow; the range test
  // then refuses 0 and 65536.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0 || number > 65535) return std::nullopt;
  url.host = std::string(host);
  url.port = static_cast<int>(number);
  return url;
}

std::string ProxyUrl::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

// Judges the owner before the mode, so one reason is given at a time. For uid 0, mode 0640 passes
// and 0660 is refused for its group write bit.
std::string settings_file_ownership_reason(uid_t owner, mode_t mode, uid_t running_user) {
  if (owner != 0 && owner != running_user) {
    return "belongs to another user (uid " + std::to_string(owner) + ")";
  }
  if (mode & (S_IWGRP | S_IWOTH)) return "can be written by other users";
  return {};
}

std::string settings_file_ownership_fix(const std::string& path) {
  return "make root its owner and let nobody else write it (chown root " + path + "; chmod 0640 " +
         path + ")";
}

std::string settings_file_ownership_problem(const std::string& path, uid_t owner, mode_t mode,
                                            uid_t running_user) {
  std::string reason = settings_file_ownership_reason(owner, mode, running_user);
  if (reason.empty()) return {};
  return "settings file " + path + " " + reason + ": " + settings_file_ownership_fix(path);
}

std::string deployment_settings_path() {
  // A variable set to nothing counts as unset.
  const char* env = std::getenv("GATEHOP_SETTINGS");
  return env && *env ? env : kDefaultSettingsPath;
}

const DeploymentSettings& deployment_settings() {
  static std::unique_ptr<DeploymentSettings> loaded;
  if (loaded) return *loaded;
  std::string path = deployment_settings_path();
  auto file = read_small_file(path);
  if (!file) {
    switch (file.error()) {
      case ReadProblem::not_regular:
        throw FatalError{"settings file " + path + " is not a regular file"};
      case ReadProblem::too_large:
        throw FatalError{"settings file " + path + " is larger than " +
                         std::to_string(kMaxSmallFileSize / 1024) + " KiB"};
      default:
        throw FatalError{"settings file " + path + " cannot be read"};
    }
  }
  // Takes the text over, wiping what the move left behind.
  const Secret content(std::move(file->text));
  const struct stat& info = file->info;
  if (auto unsafe = settings_file_ownership_problem(path, info.st_uid, info.st_mode, geteuid());
      !unsafe.empty()) {
    throw FatalError{unsafe};
  }
  auto parsed = parse_deployment_settings(content.text(), path);
  if (!parsed) throw FatalError{parsed.error()};
  loaded = std::make_unique<DeploymentSettings>(std::move(*parsed));
  return *loaded;
}

const DeploymentSettings* deployment_settings_if_present() {
  struct stat info;
  // Only a file that is not there counts as absent; one that exists but
  // cannot be read fails, so an unreadable policy is never taken for none.
  if (stat(deployment_settings_path().c_str(), &info) != 0 && errno == ENOENT) return nullptr;
  return &deployment_settings();
}

}  // namespace gatehop
