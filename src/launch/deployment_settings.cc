#include "launch/deployment_settings.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "crypto/cipher.h"
#include "launch/errors.h"
#include "launch/files.h"
#include "launch/text.h"

namespace gatehop {
namespace {

bool is_ascii_text(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

DeploymentSettings::~DeploymentSettings() {
  wipe_secret(vexo_secret);
  wipe_secret(agent_secret);
  wipe_secret(agent_nonce);
  wipe_secret(agent_identifier);
}

std::variant<DeploymentSettings, std::string> parse_deployment_settings(std::string_view text,
                                                                        const std::string& path) {
  std::map<std::string, std::string> values;
  // The values are keys: wiped on every way out, errors included.
  struct WipeValues {
    std::map<std::string, std::string>& values;
    ~WipeValues() {
      for (auto& [name, value] : values) wipe_secret(value);
    }
  } wipe_values{values};
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim_whitespace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return "settings file " + path + ": line " + std::to_string(line_no) + " is not NAME=value";
    }
    values[std::string(trim_whitespace(line.substr(0, eq)))] = std::string(trim_whitespace(line.substr(eq + 1)));
  }

  auto problem = [&](const char* name, const char* what) {
    return "settings file " + path + ": " + name + " " + what;
  };
  auto text16 = [&](const char* name, std::string& out) -> std::string {
    auto it = values.find(name);
    if (it == values.end()) return problem(name, "is missing");
    if (it->second.size() != 16 || !is_ascii_text(it->second)) {
      return problem(name, "must be 16 ASCII characters");
    }
    out = it->second;
    return {};
  };

  DeploymentSettings settings;
  for (auto [name, field] : {std::pair{"VEXO_SECRET", &settings.vexo_secret},
                             std::pair{"AGENT_SECRET", &settings.agent_secret},
                             std::pair{"AGENT_IDENTIFIER", &settings.agent_identifier}}) {
    if (auto err = text16(name, *field); !err.empty()) return err;
  }
  auto nonce = values.find("AGENT_NONCE");
  if (nonce == values.end()) return problem("AGENT_NONCE", "is missing");
  auto bytes = nonce->second.size() == 2 * kCipherNonceSize ? hex_decode(nonce->second)
                                                            : std::nullopt;
  if (!bytes) return problem("AGENT_NONCE", "must be 24 hexadecimal digits");
  settings.agent_nonce = std::move(*bytes);
  wipe_secret(*bytes);
  return settings;
}

std::string deployment_settings_path() {
  const char* env = std::getenv("GATEHOP_SETTINGS");
  return env && *env ? env : kDefaultSettingsPath;
}

const DeploymentSettings& deployment_settings() {
  static std::unique_ptr<DeploymentSettings> loaded;
  if (loaded) return *loaded;
  std::string path = deployment_settings_path();
  auto file = read_whole_file(path);
  if (!file) exit_with_error("settings file " + path + " cannot be read");
  std::string content = std::move(*file);
  auto parsed = parse_deployment_settings(content, path);
  wipe_secret(content);
  if (auto* err = std::get_if<std::string>(&parsed)) exit_with_error(*err);
  loaded = std::make_unique<DeploymentSettings>(std::move(std::get<DeploymentSettings>(parsed)));
  return *loaded;
}

}  // namespace gatehop
