// A folder of the user's own for the files a run makes (the pinned host
// key, a private ssh configuration, a connection file, the journal's
// entries): opened once, checked on its descriptor, and every file made,
// replaced and removed through that descriptor, so a path swapped after the
// check changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace gatehop {

// Makes a new file in the folder `dir` (a descriptor) named `prefix`, six
// random letters or digits, then `suffix`: mode 0600, never an existing name
// or a link, holding `text`. Its name, or nothing when it cannot be made or
// written (errno tells why; nothing is left behind). `before_making`, when
// given, is told each name just before a file of that name is made, so that
// a caller can note it where a run killed meanwhile is cleaned up after.
std::optional<std::string> create_unique_file_at(
    int dir, std::string_view prefix, std::string_view suffix, std::string_view text,
    const std::function<void(const std::string& name)>& before_making = {});

// Puts `text` in `name` in the folder `dir`, whole: written to a new file
// beside it and renamed into place, so a reader never sees half of it. False
// when it cannot be done (nothing is left behind).
bool commit_file_at(int dir, const std::string& name, std::string_view text);

class PrivateFolder {
 public:
  // Opens the folder at the absolute `path`, made (with missing parents)
  // with mode 0700 when it is missing. A link in its place is followed once,
  // as the check of the user's configuration follows it; the folder itself
  // is then opened without following a link and must belong to the user or
  // root and be writable by no one else. Otherwise why not, naming the path.
  static tl::expected<PrivateFolder, std::string> open(const std::string& path);
  // A folder already opened and checked (`fd`) at `path`.
  PrivateFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string path_of(std::string_view name) const { return path_ + "/" + std::string(name); }

  std::optional<std::string> create_file(
      std::string_view prefix, std::string_view suffix, std::string_view text,
      const std::function<void(const std::string& name)>& before_making = {}) const {
    return create_unique_file_at(fd(), prefix, suffix, text, before_making);
  }
  bool commit_file(const std::string& name, std::string_view text) const {
    return commit_file_at(fd(), name, text);
  }
  // Removes `name`; one that is gone already is fine.
  void remove_file(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace gatehop
