#include "base/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>

namespace gatehop {

void* open_launcher_module(const std::string& name, std::string& error) {
  error.clear();
  std::string exe = launcher_path();
  std::array<std::filesystem::path, 2> candidates = {
      exe.empty() ? std::filesystem::path() : std::filesystem::path(exe).parent_path() / name,
      std::filesystem::path(GATEHOP_MODULE_DIR) / name};
  for (const auto& path : candidates) {
    if (path.empty() || access(path.c_str(), R_OK) != 0) continue;
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* err = dlerror();
    error = err ? err : "cannot load " + path.string();
  }
  if (error.empty()) error = name + " not found";
  return nullptr;
}

std::string launcher_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace gatehop
