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

// `text` cut at each `separator` (empty pieces kept).
std::vector<std::string_view> split_text(std::string_view text, char separator);

// An XDG base-directory search list: `home_folder` (a default for the user's
// own, used when `home_variable` is not an absolute path), then each absolute
// folder of the ':'-separated `dirs_variable` (`dirs_default` when empty),
// each followed by `suffix`.
std::vector<std::string> xdg_search_list(const std::string& home_variable,
                                         const std::string& home_folder,
                                         const std::string& dirs_variable,
                                         const std::string& dirs_default,
                                         const std::string& suffix);

// The values of `key` in group `group` of an INI-like desktop file.
std::optional<std::string> desktop_group_value(std::string_view text, std::string_view group,
                                               std::string_view key);

}  // namespace gatehop
