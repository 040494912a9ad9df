#include "base/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/private_folder.h"
#include "base/process.h"

namespace gatehop {

std::string state_folder_path(const char* xdg_state_home, const std::string& home) {
  if (xdg_state_home && xdg_state_home[0] == '/') return std::string(xdg_state_home) + "/vexo";
  // Without a home there is no such folder: "/.local" is nobody's.
  if (home.empty()) return "";
  return home + "/.local/state/vexo";
}

std::string state_folder_path() {
  return state_folder_path(std::getenv("XDG_STATE_HOME"), home_directory());
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The checks every private folder passes once open: the user's own, and
// narrowed to 0700 when others can reach it.
tl::expected<UniqueFd, std::string> private_or_why(UniqueFd dir, const std::string& path) {
  if (!dir) {
    return tl::unexpected(
        "cannot open the folder " + path +
        (errno == ELOOP || errno == ENOTDIR ? std::string(": not a folder (or a symbolic link)")
                                            : ": " + std::string(std::strerror(errno))));
  }
  struct stat info;
  if (fstat(dir.get(), &info) != 0) return tl::unexpected("cannot read the status of " + path);
  if (info.st_uid != geteuid()) {
    return tl::unexpected("the folder " + path + " belongs to another user (uid " +
                          std::to_string(info.st_uid) + ")");
  }
  if ((info.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0) {
    return tl::unexpected("cannot make the folder " + path + " private: " + std::strerror(errno));
  }
  return dir;
}

}  // namespace

tl::expected<UniqueFd, std::string> open_private_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return tl::unexpected("the folder " + path + " is not an absolute path");
  }
  UniqueFd dir(open(path.c_str(), kFolderFlags));
  if (!dir && errno == ENOENT) {
    // Missing parents are made 0700 too: ~/.local/state is the user's
    // alone; existing ones are left as they are.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir(path.substr(0, slash).c_str(), 0700);
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected("cannot make the folder " + path + ": " + std::strerror(errno));
    }
    dir.reset(open(path.c_str(), kFolderFlags));
  }
  return private_or_why(std::move(dir), path);
}

tl::expected<UniqueFd, std::string> open_private_subfolder(const std::string& parent_path,
                                                           const std::string& name) {
  auto parent = open_private_folder(parent_path);
  if (!parent) return tl::unexpected(std::move(parent.error()));
  const int parent_fd = parent->get();
  const std::string path = parent_path + "/" + name;
  UniqueFd dir(openat(parent_fd, name.c_str(), kFolderFlags));
  if (!dir && errno == ENOENT) {
    if (mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected("cannot make the folder " + path + ": " + std::strerror(errno));
    }
    dir.reset(openat(parent_fd, name.c_str(), kFolderFlags));
  }
  return private_or_why(std::move(dir), path);
}

std::optional<UniqueFd> open_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  auto folder = open_private_folder(std::string(runtime) + "/vexo");
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::string read_kept_file(int folder, const char* name, std::size_t max_size) {
  UniqueFd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return {};
  }
  return read_open_file(fd.get(), info, max_size).value_or(std::string());
}

void replace_kept_file(int folder, const char* name, std::string_view text) {
  commit_file_at(folder, name, text);
}

}  // namespace gatehop
