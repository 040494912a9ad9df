#include "base/client_command.h"

#include "base/text.h"

namespace gatehop {

Environment client_environment(const SecretEnvironment& set, const std::vector<std::string>& unset) {
  Environment env = current_environment();
  for (const auto& name : unset) {
    if (auto it = env.find(name); it != env.end()) {
      wipe_secret(it->second);
      env.erase(it);
    }
  }
  for (const auto& [name, value] : set) env[name] = value.text();
  return env;
}

}  // namespace gatehop
