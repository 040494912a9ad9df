// Secrets shown as plain text, for tests that compare them with expected values.
#pragma once

#include <map>
#include <string>

#include "base/client_command.h"

namespace gatehop::fakes {

inline std::map<std::string, std::string> revealed(const SecretEnvironment& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) out[name] = value.text();
  return out;
}

}  // namespace gatehop::fakes
