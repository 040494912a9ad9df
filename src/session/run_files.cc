/*
 * Creates, rewrites, lists and removes the private files of one run, at most one of each kind. The
 * folder is opened on first use and kept, and paths_ remembers each file's absolute path until it
 * is replaced or removed. File operations on the folder take bare names, so name_in cuts them from
 * the stored paths. The static functions need no RunFiles object and judge a path by its text
 * alone.
 */
#include "session/run_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/failure.h"

namespace gatehop {
namespace {

struct Kind {
  RunFile kind;
  std::string_view prefix;  // the unique letters follow
  std::string_view suffix;  // the clients tell a connection file by ".rdp"
};

// The one list of a run's file names.
constexpr Kind kKinds[] = {
    {RunFile::pin, "known_hosts.", ""},
    {RunFile::ssh_config, "ssh_config.", ""},
    {RunFile::identity, "identity.", ""},
    {RunFile::rdp_connection, "login.", ".rdp"},
};

// The enumerator's value is the index here and in paths_, so RunFile, kKinds and the size of
// paths_ must change together. RunFile::identity is 2 and finds "identity.".
const Kind& kind_of(RunFile kind) { return kKinds[static_cast<int>(kind)]; }

// What the user is told when a file of `kind` cannot be made in `dir`.
std::string cannot_create(RunFile kind, const std::string& dir) {
  switch (kind) {
    case RunFile::pin:
      return "cannot create a pinned host-key file in " + dir;
    // This message reads errno, so callers must keep it intact between the failure and this call.
    case RunFile::rdp_connection:
      return "cannot create an RDP connection file in " + dir + ": " + std::strerror(errno);
    case RunFile::ssh_config:
    case RunFile::identity:
      break;
  }
  return "cannot create a file in " + dir;
}

// The part of `path` after `dir` and one slash, or empty when it is not directly inside. For
// "/d/vexo", "/d/vexo/login.a" gives "login.a", while "/d/vexo2/a" and "/d/vexo/s/a" give nothing.
// The result views `path`, which must outlive it.
std::string_view name_in(const std::string& dir, const std::string& path) {
  if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
      path[dir.size()] != '/') {
    return {};
  }
  std::string_view name = std::string_view(path).substr(dir.size() + 1);
  return name.find('/') == std::string_view::npos ? name : std::string_view();
}

}  // namespace

RunFiles::RunFiles(const std::string& dir) {
  std::error_code ec;
  dir_ = std::filesystem::absolute(dir, ec).string();
  if (ec) dir_ = dir;
}

// Destruction does not call remove_all; the owner has to do so before letting go.
RunFiles::~RunFiles() = default;

const PrivateFolder& RunFiles::folder(RunFile kind) {
  if (!folder_) {
    auto opened = PrivateFolder::open(dir_);
    if (!opened) {
      throw Failure(kind == RunFile::rdp_connection ? cannot_create(kind, dir_) : opened.error());
    }
    folder_.emplace(std::move(*opened));
  }
  return *folder_;
}

std::string RunFiles::create(RunFile kind, std::string_view text,
                             const std::function<void()>& listed) {
  const PrivateFolder& dir = folder(kind);
  std::string& path = paths_[static_cast<int>(kind)];
  if (!path.empty()) dir.remove_file(std::string(name_in(dir_, path)));
  path.clear();
  auto name = dir.create_file(kind_of(kind).prefix, kind_of(kind).suffix, text,
                              [&](const std::string& candidate) {
                                // The path is stored before `listed` runs, because that callback
                                // may read paths().
                                path = dir.path_of(candidate);
                                if (listed) listed();
                              });
  if (!name) {
    // The callback may itself change errno, which cannot_create still needs for its message.
    int error = errno;
    path.clear();
    if (listed) listed();
    errno = error;
    throw Failure(cannot_create(kind, dir_));
  }
  return path;
}

// Needs an earlier create of the same kind: with no path stored it throws.
void RunFiles::replace(RunFile kind, std::string_view text) {
  const std::string& path = paths_[static_cast<int>(kind)];
  if (path.empty() || !folder_ || !folder_->commit_file(std::string(name_in(dir_, path)), text)) {
    throw Failure("cannot write " + path);
  }
}

const std::string& RunFiles::path(RunFile kind) const { return paths_[static_cast<int>(kind)]; }

std::vector<std::string> RunFiles::paths() const {
  std::vector<std::string> out;
  for (const auto& path : paths_) {
    if (!path.empty()) out.push_back(path);
  }
  return out;
}

void RunFiles::remove_all() noexcept {
  for (auto& path : paths_) {
    // A path is forgotten even if its removal fails, so a second call finds nothing to do.
    if (!path.empty() && folder_) folder_->remove_file(std::string(name_in(dir_, path)));
    path.clear();
  }
}

bool RunFiles::is_run_file(const std::string& dir, const std::string& path) {
  std::string_view name = name_in(dir, path);
  for (const Kind& kind : kKinds) {
    // Only the prefix is compared, and at least one character must follow it: "identity." alone is
    // refused. The empty name from name_in fails the same length test.
    if (name.size() > kind.prefix.size() && name.starts_with(kind.prefix)) return true;
  }
  return false;
}

// True means the name qualified, not that a file was removed: the result of unlink is ignored, so
// one already gone also gives true.
bool RunFiles::remove_left(const std::string& dir, const std::string& path) {
  if (!is_run_file(dir, path)) return false;
  unlink(path.c_str());
  return true;
}

}  // namespace gatehop
