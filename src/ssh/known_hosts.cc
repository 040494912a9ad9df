#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

// Makes `dir` when it is missing, private to the user: it holds their pinned
// keys and settings. Throws Failure when it is no folder afterwards.
void make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    mode_t old = umask(077);
    std::filesystem::create_directories(dir, ec);
    umask(old);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    throw Failure("cannot create the folder " + dir.string());
  }
}

// Creates "{stem}.XXXXXX" (a random suffix, mode 0600) in `dir` and opens
// it for writing. mkostemp(3) picks the name and makes the file in one step;
// written out here so that `announce` hears the name before the file exists:
// a run killed at any point then has every file it made in its journal. A
// name another file has already is announced again with the next one.
UniqueFd create_announced(const std::filesystem::path& dir, const std::string& stem,
                          const FileAnnouncer& announce, std::string& path) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    std::string name = stem + ".";
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    path = (dir / name).string();
    if (announce) announce(path);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  // Nothing was made: the last name announced is not this run's file.
  if (announce) announce("");
  return UniqueFd();
}

}  // namespace

std::string create_pin_file(const std::string& dir_in, const FileAnnouncer& announce) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(dir_in, ec);
  if (ec) throw Failure("cannot create the folder " + dir_in);
  make_private_folder(dir);
  std::string path;
  UniqueFd fd = create_announced(dir, "known_hosts", announce, path);
  if (!fd) throw Failure("cannot create a pinned host-key file in " + dir.string());
  return path;
}

std::string create_private_file(const std::string& dir_in, const std::string& stem,
                                std::string_view content, const FileAnnouncer& announce) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(dir_in, ec);
  if (ec) throw Failure("cannot create the folder " + dir_in);
  make_private_folder(dir);
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 022) != 0) {
    throw Failure("refusing the folder " + dir.string() +
                  ": it is not the user's own or others may write in it");
  }
  std::string path;
  UniqueFd fd = create_announced(dir, stem, announce, path);
  if (!fd) throw Failure("cannot create a file in " + dir.string());
  if (!write_all(fd.get(), content) || !fd.close()) {
    unlink(path.c_str());
    throw Failure("cannot write " + path);
  }
  return path;
}

void remove_private_file(const std::string& path) { unlink(path.c_str()); }

void pin_host_key(const std::string& path, const std::string& host, const std::string& key_type,
                  const std::string& key) {
  // The file is this run's own, made empty for this pin: its one line is
  // written whole, and a second build of the run writes the same line again.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file(path);
  if (!fs::exists(fs::symlink_status(file, ec))) make_private_folder(file.parent_path());
  std::string temp = path + ".XXXXXX";
  std::string text = host + " " + key_type + " " + key + "\n";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) throw Failure("cannot write " + path);
  bool written = write_all(fd.get(), text) && fd.close() &&
                 std::rename(temp.c_str(), path.c_str()) == 0;
  if (!written) {
    unlink(temp.c_str());
    throw Failure("cannot write " + path);
  }
}

void remove_known_hosts_file(const std::string& path) { unlink(path.c_str()); }

}  // namespace gatehop
