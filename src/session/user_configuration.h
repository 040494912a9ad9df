// The per-user configuration, ~/.config/vexo: the folder, which must be the
// user's alone, the default file and a target's own file. A run and
// --check read it through these functions only, so they cannot disagree on
// what is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace gatehop {

inline constexpr const char* kDefaultConfigName = "gatehop_default.conf";

// The folder of the launcher's per-user files under `home`: HOME/.config/vexo.
std::string vexo_config_dir(const std::string& home);
// The same under the launcher's own home.
std::string vexo_config_dir();

// The target-specific configuration file for `target_name` under `dir`, or
// nullopt when the name would lead out of that folder (a ".." component or
// a NUL): such a name has no file of its own, and the default file applies.
std::optional<std::string> target_config_path(const std::string& dir,
                                              const std::string& target_name);

// The refusal of the configuration folder of `home` for `user`, or nothing
// when it may be trusted. The configuration names the programs that run,
// and the pinned file vouches for a host: the folder, and the folders above
// it up to the home, must be the user's alone. Checked on the nearest of
// them that exists.
std::optional<std::string> configuration_folder_refusal(const std::string& home, uid_t user);

// A configuration file as a run finds it.
struct ConfigurationFile {
  bool exists = false;  // false: nothing there (a dangling link included)
  // A file the user cannot read names nothing: a configuration without
  // sections, as a file with none ("" below).
  bool unreadable = false;
  std::string text;  // what it says
  // Why the run refuses it (and stops): another's file, writable by others,
  // not a regular file, over the size limit.
  std::optional<std::string> refusal;
};

// Reads the configuration file at `path` (under `home`) as a run reads it:
// checked as OpenSSH checks its own files, on the descriptor it is read
// from, at most the small-file limit.
ConfigurationFile read_configuration_file(const std::string& path, const std::string& home,
                                          uid_t user);

}  // namespace gatehop
