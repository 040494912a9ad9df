// The private files a run makes in the user's configuration folder
// (~/.config/vexo): one owner makes each kind, knows its path for the
// journal and removes it, and one list of names says which files are a
// run's, for the removal of what a killed run left.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private_folder.h"

namespace gatehop {

enum class RunFile {
  pin,             // known_hosts.XXXXXX: the host key pinned for ssh
  ssh_config,      // ssh_config.XXXXXX: a gateway token login's configuration
  identity,        // identity.XXXXXX: the public half of the key ssh offers
  rdp_connection,  // login.XXXXXX.rdp: the login name for FreeRDP 2
};

class RunFiles {
 public:
  // The run's files in `dir` (made absolute: ssh is given absolute paths).
  // Nothing is opened or made until the first file.
  explicit RunFiles(const std::string& dir);
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles();

  // Makes this run's file of `kind` holding `text`, in place of the one it
  // had; its absolute path. The folder is made (0700) when missing and must
  // be the user's; throws Failure otherwise, or when the file cannot be
  // written. `listed` is called whenever paths() changed: with the new
  // file's path before the file is made (a run killed at any moment leaves
  // no file its journal does not name), and once more when it could not be.
  std::string create(RunFile kind, std::string_view text,
                     const std::function<void()>& listed = {});
  // Puts `text` in this run's file of `kind` whole, renamed into place, so
  // ssh never reads half of it. Throws Failure when it cannot be written.
  void replace(RunFile kind, std::string_view text);
  // The absolute folder of the run's files.
  const std::string& dir() const { return dir_; }
  // This run's file of `kind`, "" for none.
  const std::string& path(RunFile kind) const;
  // Every file this run has, for the journal.
  std::vector<std::string> paths() const;
  // Removes this run's files. Never throws.
  void remove_all() noexcept;

  // Whether `path` names a file of one of these kinds directly in `dir`:
  // the only files a journal entry may have removed.
  static bool is_run_file(const std::string& dir, const std::string& path);
  // Removes `path`, left by a run that is gone, when it is such a file;
  // false when it is none.
  static bool remove_left(const std::string& dir, const std::string& path);

 private:
  const PrivateFolder& folder(RunFile kind);

  std::string dir_;
  std::optional<PrivateFolder> folder_;
  std::string paths_[4];
};

}  // namespace gatehop
