// The support log's file: gatehop.log in the private state folder, one block
// per run, capped in size with one rotated file (gatehop.log.1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gatehop {

inline constexpr const char* kLogFileName = "gatehop.log";
inline constexpr const char* kRotatedLogFileName = "gatehop.log.1";
inline constexpr std::size_t kLogFileCap = 256 * 1024;

// Appends `block` to {folder}/gatehop.log with one write (O_APPEND, so the
// blocks of runs that end together do not mix), making the folder (0700) and
// the file (0600) when missing. When the block would take the file past
// `cap`, the file becomes gatehop.log.1 first (replacing the older one).
// Symbolic links are not followed, and a file or folder of another user, a
// file with another link (a hard link), or anything but a regular file (a
// FIFO is opened without waiting for a reader) is not written. No fsync: a block lost in a power cut is not worth a wait at
// the end of every run. Returns "" or why nothing was written.
std::string append_to_log(const std::string& folder, std::string_view block,
                          std::size_t cap = kLogFileCap);

}  // namespace gatehop
