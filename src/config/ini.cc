#include "config/ini.h"

#include <algorithm>

#include "base/failure.h"
#include "base/text.h"

namespace gatehop {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Cuts an inline comment: "#" or ";" right after whitespace.
std::string_view strip_inline_comment(std::string_view line) {
  // Starts at 1 because the character before is looked at: "a = b ; c" is cut to "a = b ", while
  // "a = b;c" stays whole.
  for (std::size_t i = 1; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && is_space(line[i - 1])) return line.substr(0, i);
  }
  return line;
}

[[noreturn]] void invalid(std::size_t line_no, const std::string& why) {
  throw Failure("invalid configuration file, line " + std::to_string(line_no) + ": " + why);
}

}  // namespace

const IniConfig::Entries* IniConfig::find(std::string_view section) const {
  for (const auto& [name, entries] : sections_)
    if (name == section) return &entries;
  return nullptr;
}

bool IniConfig::has_section(std::string_view section) const { return find(section) != nullptr; }

bool IniConfig::has_key(std::string_view section, std::string_view key) const {
  return get(section, key).has_value();
}

std::optional<std::string> IniConfig::get(std::string_view section, std::string_view key) const {
  const Entries* entries = find(section);
  if (!entries) return std::nullopt;
  std::string wanted = lower_ascii(key);
  for (const auto& [k, v] : *entries)
    if (k == wanted) return v;
  return std::nullopt;
}

std::string IniConfig::get(std::string_view section, std::string_view key,
                           std::string_view fallback) const {
  return get(section, key).value_or(std::string(fallback));
}

const IniConfig::Entries& IniConfig::entries(std::string_view section) const {
  // Shared by all misses, so that the reference returned outlives the call.
  static const Entries none;
  const Entries* entries = find(section);
  return entries ? *entries : none;
}

IniConfig parse_ini(std::string_view text) {
  IniConfig config;
  bool in_section = false;
  std::vector<std::string> seen_sections;
  std::vector<std::string> seen_keys;
  std::size_t line_no = 0;
  Lines lines(text);
  while (auto raw = lines.next()) {
    ++line_no;

    std::string_view line = trim_whitespace(*raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    line = trim_whitespace(strip_inline_comment(line));

    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) invalid(line_no, "malformed section header");
      std::string name(line.substr(1, line.size() - 2));
      if (std::find(seen_sections.begin(), seen_sections.end(), name) != seen_sections.end()) {
        invalid(line_no, "section [" + name + "] is repeated");
      }
      seen_sections.push_back(name);
      seen_keys.clear();
      config.add_section(std::move(name));
      in_section = true;
      continue;
    }
    if (!in_section) invalid(line_no, "entry before the first section header");
    auto split = line.find_first_of("=:");
    if (split == std::string_view::npos) invalid(line_no, "entry without \"=\" or \":\"");
    std::string key = lower_ascii(trim_whitespace(line.substr(0, split)));
    if (key.empty()) invalid(line_no, "entry without a key");
    if (std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end()) {
      invalid(line_no, "key \"" + key + "\" is repeated");
    }
    seen_keys.push_back(key);
    config.add_entry(std::move(key), std::string(trim_whitespace(line.substr(split + 1))));
  }
  return config;
}

}  // namespace gatehop
