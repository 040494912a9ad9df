#include "base/private_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>


namespace gatehop {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Six letters or digits for a unique name. Written here because mkostemp
// makes its file by path, and these files are made from a folder's
// descriptor (openat), which no libc call names uniquely.
// The folder is the user's alone, so a name need not be unguessable, only
// new; O_EXCL keeps it new whatever the letters are.
std::string random_letters(int attempt) {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long bits = 0;
  ssize_t got;
  do {
    got = getrandom(&bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<unsigned long long>(getpid()) * 7919u + static_cast<unsigned>(attempt);
  }
  std::string out;
  for (int i = 0; i < 6; ++i, bits /= kLetters.size()) out += kLetters[bits % kLetters.size()];
  return out;
}

}  // namespace

std::optional<std::string> create_unique_file_at(
    int dir, std::string_view prefix, std::string_view suffix, std::string_view text,
    const std::function<void(const std::string& name)>& before_making) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + random_letters(attempt) + std::string(suffix);
    if (before_making) before_making(name);
    UniqueFd fd(openat(dir, name.c_str(), kFlags, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (!write_all(fd.get(), text) || !fd.close()) {
      int error = errno;
      unlinkat(dir, name.c_str(), 0);
      errno = error;
      return std::nullopt;
    }
    return name;
  }
  errno = EEXIST;
  return std::nullopt;
}

bool commit_file_at(int dir, const std::string& name, std::string_view text) {
  auto temporary = create_unique_file_at(dir, name + ".", "", text);
  if (!temporary) return false;
  if (renameat(dir, temporary->c_str(), dir, name.c_str()) != 0) {
    unlinkat(dir, temporary->c_str(), 0);
    return false;
  }
  return true;
}

tl::expected<PrivateFolder, std::string> PrivateFolder::open(const std::string& path) {
  const auto cannot_create = tl::unexpected("cannot create the folder " + path);
  if (path.empty() || path.front() != '/') return cannot_create;
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd && errno == ENOENT) {
    mode_t old = umask(077);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    umask(old);
    fd.reset(::open(path.c_str(), kFolderFlags));
  }
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
    // A link the user keeps in the folder's place (dotfiles): followed once,
    // then the folder it names is opened and checked like any other.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real)) fd.reset(::open(real, kFolderFlags));
  }
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return cannot_create;
  if ((info.st_uid != geteuid() && info.st_uid != 0) || (info.st_mode & 022) != 0) {
    return tl::unexpected("refusing the folder " + path +
                          ": it is not the user's own or others may write in it");
  }
  return PrivateFolder(std::move(fd), path);
}

void PrivateFolder::remove_file(const std::string& name) const {
  unlinkat(fd(), name.c_str(), 0);
}

}  // namespace gatehop
