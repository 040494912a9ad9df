// The per-user files that name what the launcher runs, trusted the way
// OpenSSH trusts its own (safe_path): only when nobody but the user, or
// root, can change them. The file or folder and every folder on the way to
// it, links resolved, must belong to the user or root and be writable by no
// one else; the walk goes up to the home folder, or to "/" for a path that
// a link leads out of the home. Once all of them pass, nobody else can swap
// any part of the path, so the file read is the file checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace gatehop {

struct PathDistrust {
  enum class Why {
    other_owner,       // belongs to a user other than the running one and root
    others_can_write,  // group- or world-writable
    not_regular,       // a file was wanted: a folder, FIFO, device or socket
    not_folder,        // a folder was wanted
    too_large,         // a file over the size limit
    dangling_link,     // a link to nothing
    unreadable,        // the file cannot be opened or read (no permission)
    cannot_examine,    // the status of a folder on the way cannot be taken
  };
  Why why;
  std::string path;  // what is at fault, links resolved: the object or a folder above it
  uid_t owner = 0;   // for other_owner
  bool in_home = false;  // whether `path` lies in the home folder
};

// Checks the existing folder (`folder` true) or file at `path`; the object
// itself on a descriptor opened without following a link (after the path's
// links are resolved) and non-blocking.
std::optional<PathDistrust> private_path_distrust(const std::string& path, const std::string& home,
                                                  uid_t user, bool folder);

// Reads the file at `path` after the checks of private_path_distrust, on the
// descriptor checked; at most `max_size` bytes (more is too_large).
tl::expected<std::string, PathDistrust> read_private_file(const std::string& path,
                                                          const std::string& home, uid_t user,
                                                          std::size_t max_size);

// The refusal for `distrust` of `subject` (the path as the launcher built it),
// naming the path at fault and the fix. `kind` is what the subject is to the
// user ("configuration folder", "home folder"), `folder` whether it is one.
std::string private_path_refusal(const PathDistrust& distrust, const std::string& subject,
                                 std::string_view kind, bool folder);

}  // namespace gatehop
