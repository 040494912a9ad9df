#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

using Why = PathDistrust::Why;

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool lies_in(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The folders above `real`, top first: up to the home when it lies in it,
// else up to "/".
std::vector<std::string> folders_above(const std::string& real, const std::string& real_home) {
  const std::string& top = lies_in(real, real_home) ? real_home : "/";
  std::vector<std::string> folders;
  for (std::string p = real; p != top && p != "/";) {
    p = parent_of(p);
    folders.push_back(p);
  }
  std::reverse(folders.begin(), folders.end());
  return folders;
}

std::optional<PathDistrust> ownership_distrust(const struct stat& info, const std::string& path,
                                               uid_t user, bool in_home) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return PathDistrust{Why::other_owner, path, info.st_uid, in_home};
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    return PathDistrust{Why::others_can_write, path, info.st_uid, in_home};
  }
  return std::nullopt;
}

std::optional<PathDistrust> object_distrust(const struct stat& info, const std::string& path,
                                            uid_t user, bool in_home, bool folder) {
  if (folder && !S_ISDIR(info.st_mode)) return PathDistrust{Why::not_folder, path, 0, in_home};
  if (!folder && !S_ISREG(info.st_mode)) return PathDistrust{Why::not_regular, path, 0, in_home};
  return ownership_distrust(info, path, user, in_home);
}

// Opens the object at `path` once it and every folder above it pass. For a
// folder the descriptor only serves fstat (O_PATH: no read permission needed).
tl::expected<UniqueFd, PathDistrust> open_checked(const std::string& path, const std::string& home,
                                                  uid_t user, bool folder, struct stat& info) {
  auto real = real_path(path);
  if (!real) {
    struct stat link;
    bool dangling = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) &&
                    lstat(path.c_str(), &link) == 0;
    return tl::unexpected(PathDistrust{dangling ? Why::dangling_link : Why::cannot_examine, path});
  }
  const std::string real_home = real_path(home).value_or("");
  for (const std::string& above : folders_above(*real, real_home)) {
    struct stat status;
    bool in_home = lies_in(above, real_home);
    if (lstat(above.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return tl::unexpected(PathDistrust{Why::cannot_examine, above, 0, in_home});
    }
    if (auto distrust = ownership_distrust(status, above, user, in_home)) {
      return tl::unexpected(*distrust);
    }
  }

  const bool in_home = lies_in(*real, real_home);
  auto cannot_examine = [&] {
    return tl::unexpected(PathDistrust{Why::cannot_examine, *real, 0, in_home});
  };
  // The status of the path first, so that a file that cannot be opened is
  // still told apart from one of another user; then that of the descriptor,
  // which is what counts.
  if (lstat(real->c_str(), &info) != 0) return cannot_examine();
  if (auto distrust = object_distrust(info, *real, user, in_home, folder)) {
    return tl::unexpected(*distrust);
  }
  int flags = O_CLOEXEC | O_NOFOLLOW |
              (folder ? O_PATH | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY);
  UniqueFd fd(open(real->c_str(), flags));
  if (!fd) {
    return tl::unexpected(
        PathDistrust{folder ? Why::cannot_examine : Why::unreadable, *real, 0, in_home});
  }
  if (fstat(fd.get(), &info) != 0) return cannot_examine();
  if (auto distrust = object_distrust(info, *real, user, in_home, folder)) {
    return tl::unexpected(*distrust);
  }
  return fd;
}

}  // namespace

std::optional<PathDistrust> private_path_distrust(const std::string& path, const std::string& home,
                                                  uid_t user, bool folder) {
  struct stat info;
  auto opened = open_checked(path, home, user, folder, info);
  if (!opened) return std::move(opened.error());
  return std::nullopt;
}

tl::expected<std::string, PathDistrust> read_private_file(const std::string& path,
                                                          const std::string& home, uid_t user,
                                                          std::size_t max_size) {
  struct stat info;
  auto fd = open_checked(path, home, user, false, info);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  auto text = read_open_file(fd->get(), info, max_size);
  if (!text) {
    Why why = text.error() == ReadProblem::too_large ? Why::too_large : Why::unreadable;
    return tl::unexpected(PathDistrust{why, real_path(path).value_or(path)});
  }
  return std::move(*text);
}

std::string private_path_refusal(const PathDistrust& distrust, const std::string& subject,
                                 std::string_view kind, bool folder) {
  auto real = real_path(subject);
  const bool itself = real ? *real == distrust.path : distrust.path == subject;
  std::string who = "the " + std::string(kind) + " " + subject;
  if (itself && distrust.path != subject) who += " (a link to " + distrust.path + ")";
  // What is at fault: the subject, or a folder above it.
  std::string fault = itself ? who : who + " lies in the folder " + distrust.path + ", which";
  const std::string why_it_matters =
      "; the launcher runs the programs its configuration names, so it reads only files that "
      "nobody but you or root can change";

  switch (distrust.why) {
    case Why::other_owner: {
      std::string fix = !itself ? "keep your configuration in folders of your own"
                        : folder ? "move it away and make a folder of your own (mkdir -m 0700 " +
                                          subject + ")"
                                    : "move it away and write a file of your own";
      return fault + " belongs to another user (uid " + std::to_string(distrust.owner) + "): " +
             fix + why_it_matters;
    }
    case Why::others_can_write: {
      std::string fix = distrust.in_home
                            ? "chmod go-w " + distrust.path
                            : "keep your configuration where only you or root can write";
      return fault + " can be written by other users: " + fix + why_it_matters;
    }
    case Why::not_regular:
      return who + " is not a regular file: remove it, or put a file in its place";
    case Why::not_folder:
      return who + " is not a folder: remove it, or put a folder in its place";
    case Why::too_large:
      return who + " is larger than " + std::to_string(kMaxSmallFileSize / 1024) +
             " KiB: a configuration file holds a few lines";
    case Why::dangling_link:
      return who + " is a link to nothing: remove the link, or make what it names";
    case Why::unreadable:
      return who + " cannot be read";
    case Why::cannot_examine:
      break;
  }
  return itself ? who + " cannot be examined"
                : who + " lies in the folder " + distrust.path + ", which cannot be examined";
}

}  // namespace gatehop
