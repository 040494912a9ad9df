#include "base/client_command.h"

namespace gatehop {

LaunchEnvironment client_environment(const SecretEnvironment& set,
                                     const std::vector<std::string>& unset) {
  LaunchEnvironment env;
  for (const auto& [name, value] : set) env.set.emplace(name, Secret(std::string_view(value.text())));
  env.unset = unset;
  return env;
}

}  // namespace gatehop
