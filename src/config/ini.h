// The per-user configuration file's INI dialect.
//
// Hand-written because no INI library keeps exactly these rules: "=" or ":"
// split at the first one, keys case-insensitive and kept in file order,
// section names exact, "#" and ";" comments, inline comments only after
// whitespace, an entry before the first section invalid. Repeated sections
// or keys are invalid too: two values for one option would be a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatehop {

class IniConfig {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;  // lower-case key, value

  bool has_section(std::string_view section) const;
  bool has_key(std::string_view section, std::string_view key) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key,
                  std::string_view fallback) const;
  // The section's entries in file order (keys in lower case); empty when the
  // section is missing.
  const Entries& entries(std::string_view section) const;
  bool empty() const { return sections_.empty(); }

  void add_section(std::string name) { sections_.push_back({std::move(name), {}}); }
  void add_entry(std::string key, std::string value) {
    sections_.back().second.emplace_back(std::move(key), std::move(value));
  }

 private:
  const Entries* find(std::string_view section) const;
  std::vector<std::pair<std::string, Entries>> sections_;
};

// Parses the text of a configuration file; throws Failure, naming the line,
// for a file it cannot read.
IniConfig parse_ini(std::string_view text);

}  // namespace gatehop
