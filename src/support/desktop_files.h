// Desktop entries and the files that associate them with URL schemes, read
// the way desktops read them, for the self-check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatehop {

// The first regular file `id` in `folders`, "" when there is none.
std::string find_desktop_file(const std::string& id, const std::vector<std::string>& folders);

// A key of the [Desktop Entry] group, as written (no locale variants).
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// The items of a ';'-separated list value (MimeType, mimeapps.list), without
// empty ones.
std::vector<std::string> desktop_list(std::string_view value);

// The values of `key` in group `group` of an INI-like desktop file.
std::optional<std::string> desktop_group_value(std::string_view text, std::string_view group,
                                               std::string_view key);

}  // namespace gatehop
