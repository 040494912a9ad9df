// The launcher's private state folder, $XDG_STATE_HOME/vexo (default
// ~/.local/state/vexo): what outlives a run and is nobody else's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace gatehop {

// $XDG_STATE_HOME/vexo when XDG_STATE_HOME is an absolute path (desktops
// ignore a relative one), else {home}/.local/state/vexo;
// "" without either.
std::string state_folder_path(const char* xdg_state_home, const std::string& home);
// The same from the launcher's own environment.
std::string state_folder_path();

// Opens `path` as a folder that the running user alone may use, making it
// (and missing parents) with mode 0700 first. A folder of the user's own that
// others can reach is narrowed to 0700. The descriptor (O_CLOEXEC) is for
// openat(), so a path swapped after the checks changes nothing. Otherwise the
// reason: not a folder, a symbolic link, another user's.
tl::expected<UniqueFd, std::string> open_private_folder(const std::string& path);

// The folder `name` in the private folder `parent_path`, both opened (and
// made when missing) and checked as open_private_folder does; the
// sub-folder is opened from the parent's descriptor, so neither can be
// swapped for a link or another user's folder between the checks.
tl::expected<UniqueFd, std::string> open_private_subfolder(const std::string& parent_path,
                                                           const std::string& name);

// $XDG_RUNTIME_DIR/vexo, opened as open_private_folder opens it: what a
// run keeps for the next one while the user is logged in. nullopt without
// an absolute XDG_RUNTIME_DIR or when the folder cannot be used.
std::optional<UniqueFd> open_runtime_folder();

// The content of `name` in `folder` when it is a regular file of the running
// user that nobody else can read or write, at most `max_size` bytes; "" when
// it is not there or not such a file.
std::string read_kept_file(int folder, const char* name, std::size_t max_size);

// Puts `text` in `name` in `folder` (mode 0600), whole: written beside it
// and renamed into place, so a reader never sees half of it.
void replace_kept_file(int folder, const char* name, std::string_view text);

}  // namespace gatehop
