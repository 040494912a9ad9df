// A client's command line as a builder describes it, for the login command to
// run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/secret.h"

namespace gatehop {

// Variables set over the launcher's environment for one client; their values
// may be secrets ("SSHPASS").
using SecretEnvironment = std::map<std::string, Secret>;

struct ClientCommand {
  std::vector<std::string> command;  // the program and the options before the rest
  std::vector<std::string> params;   // what follows them
  SecretEnvironment env;             // set over the launcher's own environment
  // Typed into the client's own prompt rather than passed to it.
  std::optional<Secret> typed_password;
};

}  // namespace gatehop
