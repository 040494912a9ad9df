#include "support/desktop_files.h"

#include <sys/stat.h>

#include "base/text.h"

namespace gatehop {

std::string find_desktop_file(const std::string& id, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string path = folder + "/" + id;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return "";
}

std::optional<std::string> desktop_group_value(std::string_view text, std::string_view group,
                                               std::string_view key) {
  bool in_group = false;
  Lines lines(text);
  while (auto raw = lines.next()) {
    std::string_view line = trim_whitespace(*raw);
    if (line.starts_with('[')) {
      in_group = line.size() == group.size() + 2 && line.substr(1, group.size()) == group &&
                 line.back() == ']';
    } else if (in_group) {
      auto eq = line.find('=');
      if (eq != std::string_view::npos && trim_whitespace(line.substr(0, eq)) == key) {
        return std::string(trim_whitespace(line.substr(eq + 1)));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  return desktop_group_value(text, "Desktop Entry", key);
}

std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> xdg_search_list(const std::string& home_variable,
                                         const std::string& home_folder,
                                         const std::string& dirs_variable,
                                         const std::string& dirs_default,
                                         const std::string& suffix) {
  std::vector<std::string> folders;
  folders.push_back((home_variable.starts_with('/') ? home_variable : home_folder) + suffix);
  for (auto dir : split_text(dirs_variable.empty() ? dirs_default : dirs_variable, ':')) {
    if (dir.starts_with('/')) folders.push_back(std::string(dir) + suffix);
  }
  return folders;
}

std::vector<std::string> desktop_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    auto end = value.find(';');
    std::string_view item = trim_whitespace(value.substr(0, end));
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

}  // namespace gatehop
