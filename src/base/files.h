// Whole-file reads, the way every file of the launcher is read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace gatehop {

// The most that the launcher reads of its settings and configuration files:
// they are a few lines, and a bigger one is a mistake or an attack, not
// something to spend memory and time on.
inline constexpr std::size_t kMaxSmallFileSize = 64 * 1024;

enum class ReadProblem {
  missing,      // nothing at the path
  cannot_open,  // no permission, or another error of open
  not_regular,  // a folder, FIFO, device, socket (or, not following links, a link)
  too_large,    // more than the limit
  cannot_read,  // read failed
};

struct FileContent {
  std::string text;
  struct stat info;  // of the very descriptor read: a swapped path cannot fool the caller
};

// Opens `path` for reading, close-on-exec and non-blocking (a FIFO cannot
// hold the open up); with `follow_link` false a link as the last component
// is refused (not_regular). The descriptor, or the problem; `info` is its
// status when it could be taken.
tl::expected<UniqueFd, ReadProblem> open_for_reading(const std::string& path, bool follow_link,
                                                     struct stat& info);

// The content of the regular file open at `fd` with status `info`, at most
// `max_size` bytes (the limit also holds for a file that grows while read, or
// one whose size the kernel does not report). A termination signal that
// interrupts a read ends it with Terminated.
tl::expected<std::string, ReadProblem> read_open_file(int fd, const struct stat& info,
                                                      std::size_t max_size);

// open_for_reading and read_open_file in one.
tl::expected<FileContent, ReadProblem> read_small_file(const std::string& path,
                                                       std::size_t max_size = kMaxSmallFileSize,
                                                       bool follow_link = true);

// The whole content of a regular file, or nullopt when it cannot be opened
// and read as a file (missing, a folder, no permission). For the launcher's
// own files (the pinned host keys), which it writes itself.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace gatehop
