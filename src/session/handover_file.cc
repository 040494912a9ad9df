#include "session/handover_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/environment.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

constexpr std::string_view kFolderPrefix = "gatehop-link.";
constexpr std::string_view kFileName = "link";

bool owned_private(const struct stat& info, mode_t mode) {
  return info.st_uid == geteuid() && (info.st_mode & 07777) == mode;
}

// The user's runtime folder (a tmpfs of the login session, gone at logout)
// when it is the private folder it should be; /tmp otherwise, where mkdtemp
// makes a private folder all the same.
std::string private_base(const Environment& env) {
  std::string runtime = env_value(env, "XDG_RUNTIME_DIR");
  struct stat info;
  if (!runtime.empty() && runtime.front() == '/' && lstat(runtime.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
    return runtime;
  }
  return "/tmp";
}

// The file's status when it is this user's private hand-over file in its
// private folder.
std::optional<struct stat> private_handover_file(const std::string& path) {
  if (!is_handover_file(path)) return std::nullopt;
  std::filesystem::path file(path);
  struct stat dir_info, info;
  if (lstat(file.parent_path().c_str(), &dir_info) != 0 || !S_ISDIR(dir_info.st_mode) ||
      !owned_private(dir_info, 0700) || lstat(file.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode) || !owned_private(info, 0600) || info.st_nlink != 1) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

HandoverFile::HandoverFile(const std::string& link, const std::string& answers,
                           const Environment& env) {
  std::string pattern = private_base(env) + "/" + std::string(kFolderPrefix) + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw Failure("no private folder for the terminal's link: " + std::string(std::strerror(errno)));
  }
  dir_ = pattern;
  path_ = dir_ + "/" + std::string(kFileName);
  UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The answers follow the link after a NUL, which no link holds; they are
  // left out when the whole would not be a small file the other run reads.
  bool with_answers = !answers.empty() && link.size() + 1 + answers.size() <= kMaxSmallFileSize;
  // Exactly 0600 whatever the umask: the run in the terminal insists on it.
  if (!fd || fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), link) ||
      (with_answers && !write_all(fd.get(), std::string_view("\0", 1))) ||
      (with_answers && !write_all(fd.get(), answers)) || !fd.close()) {
    int error = errno;
    remove();
    throw Failure("the link for the terminal could not be written: " +
                  std::string(std::strerror(error)));
  }
}

HandoverFile::~HandoverFile() { remove(); }

bool HandoverFile::taken() const {
  struct stat info;
  return lstat(path_.c_str(), &info) != 0 && errno == ENOENT;
}

void HandoverFile::remove() {
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

HandoverContent take_handover_file(const std::string& path) {
  const FatalError refused{"the link handed over to the terminal is gone or not private"};
  auto info = private_handover_file(path);
  if (!info) throw refused;
  // Not following a link, and checked on the descriptor read: the file
  // checked above is the one read.
  auto read = read_small_file(path, kMaxSmallFileSize, /*follow_link=*/false);
  unlink(path.c_str());
  rmdir(std::filesystem::path(path).parent_path().c_str());
  FileContent* content = read ? &*read : nullptr;
  // The link and its token: wiped on every way out.
  const Secret text = content ? Secret(std::move(content->text)) : Secret();
  if (!content || content->info.st_ino != info->st_ino || content->info.st_dev != info->st_dev ||
      text.empty() || text.text().front() == '\0') {
    throw refused;
  }
  HandoverContent taken;
  std::size_t end = text.text().find('\0');
  if (end != std::string::npos) taken.answers = text.text().substr(end + 1);
  taken.link.assign(text.text(), 0, std::min(end, text.size()));
  return taken;
}

bool is_handover_file(const std::string& path) {
  std::filesystem::path file(path);
  return file.is_absolute() && file.filename() == kFileName &&
         file.parent_path().filename().string().starts_with(kFolderPrefix) &&
         file.lexically_normal() == file;
}

void remove_left_handover_file(const std::string& path) {
  if (!private_handover_file(path)) return;
  unlink(path.c_str());
  rmdir(std::filesystem::path(path).parent_path().c_str());
}

}  // namespace gatehop
