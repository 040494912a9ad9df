#include "support/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tl/expected.hpp>

#include "base/state_folder.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

// The log file in `folder`, opened for appending, with its status; or why
// it must not be written.
tl::expected<UniqueFd, std::string> open_log(int folder, struct stat& info) {
  // Non-blocking: a FIFO in its place would hold the open up until
  // something read it.
  UniqueFd file(openat(folder, kLogFileName,
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                           O_NOCTTY,
                       0600));
  if (!file) {
    return tl::unexpected(std::string("cannot open ") + kLogFileName + ": " +
                          std::strerror(errno));
  }
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return tl::unexpected(std::string(kLogFileName) + " is not a regular file");
  }
  if (info.st_uid != geteuid()) {
    return tl::unexpected(std::string(kLogFileName) + " belongs to another user");
  }
  // A second name of another file: the block and the mode below would go
  // to that file.
  if (info.st_nlink != 1) {
    return tl::unexpected(std::string(kLogFileName) + " has more than one link");
  }
  // One made by hand may let others read it: the log is the user's alone.
  if ((info.st_mode & 077) != 0 && fchmod(file.get(), 0600) != 0) {
    return tl::unexpected(std::string("cannot make ") + kLogFileName + " private");
  }
  return file;
}

}  // namespace

std::string append_to_log(const std::string& folder_path, std::string_view block,
                          std::size_t cap) {
  auto folder = open_private_folder(folder_path);
  if (!folder) return std::move(folder.error());
  int dir = folder->get();

  struct stat info;
  auto file = open_log(dir, info);
  if (!file) return std::move(file.error());
  if (info.st_size > 0 && static_cast<std::size_t>(info.st_size) + block.size() > cap) {
    // Another run may rotate at the same moment; at worst a block lands in
    // the rotated file.
    if (renameat(dir, kLogFileName, dir, kRotatedLogFileName) != 0) {
      return std::string("cannot rotate ") + kLogFileName + ": " + std::strerror(errno);
    }
    file = open_log(dir, info);
    if (!file) return std::move(file.error());
  }
  if (!write_all(file->get(), block)) {
    return std::string("cannot write ") + kLogFileName + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace gatehop
