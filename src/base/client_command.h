// A client's command line as a builder describes it, for the login command to
// run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/secret.h"

namespace gatehop {

struct ClientCommand {
  std::vector<std::string> command;  // the program and the options before the rest
  std::vector<std::string> params;   // what follows them
  SecretEnvironment env;             // set over the launcher's own environment
  // Taken out of the launcher's environment for this client: variables of the
  // user's desktop that would hand the login to another program (an askpass
  // helper) instead of the terminal the launcher answers on.
  std::vector<std::string> unset_env;
  // Typed into the client's own prompt rather than passed to it.
  std::optional<Secret> typed_password;
  // Typed at the client's domain prompt, should it ask.
  std::string typed_domain;
};

// The environment a client starts with: the launcher's own, without the
// variables named in `unset`, with `set` laid over it.
LaunchEnvironment client_environment(const SecretEnvironment& set,
                                     const std::vector<std::string>& unset);

}  // namespace gatehop
