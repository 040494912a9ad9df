#include "session/user_configuration.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/private_files.h"
#include "base/process.h"

namespace gatehop {

std::string vexo_config_dir(const std::string& home) { return home + "/.config/vexo"; }

std::string vexo_config_dir() { return vexo_config_dir(home_directory()); }

std::optional<std::string> target_config_path(const std::string& dir,
                                              const std::string& target_name) {
  // The target name comes from the vault. It may name a sub-folder ("//"),
  // and the file it names may be a symlink the user made, but the name
  // itself must not climb out of the folder.
  if (target_name.find('\0') != std::string::npos) return std::nullopt;
  std::string relative = "gatehop_" + target_name + ".conf";
  for (std::size_t start = 0;;) {
    auto end = relative.find('/', start);
    if (relative.compare(start, end == std::string::npos ? end : end - start, "..") == 0) {
      return std::nullopt;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dir + "/" + relative;
}

std::optional<std::string> configuration_folder_refusal(const std::string& home, uid_t user) {
  // The pinned file's folder is made, private, when missing: the nearest
  // folder that exists is the one that would hold it.
  const struct {
    std::string path;
    const char* kind;
  } folders[] = {{vexo_config_dir(home), "configuration folder"},
                 {home + "/.config", "folder"},
                 {home, "home folder"}};
  for (const auto& folder : folders) {
    struct stat info;
    if (lstat(folder.path.c_str(), &info) != 0) continue;
    if (auto distrust = private_path_distrust(folder.path, home, user, true)) {
      return private_path_refusal(*distrust, folder.path, folder.kind, true);
    }
    break;
  }
  return std::nullopt;
}

ConfigurationFile read_configuration_file(const std::string& path, const std::string& home,
                                          uid_t user) {
  ConfigurationFile file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return file;
  file.exists = true;
  auto text = read_private_file(path, home, user, kMaxSmallFileSize);
  if (text) {
    file.text = std::move(*text);
  } else if (text.error().why == PathDistrust::Why::unreadable) {
    file.unreadable = true;
  } else {
    file.refusal = private_path_refusal(text.error(), path, "configuration file", false);
  }
  return file;
}

}  // namespace gatehop
