// A client's command line as a builder describes it, for the login command to
// run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace gatehop {

struct ClientCommand {
  std::vector<std::string> command;  // the program and the options before the rest
  std::vector<std::string> params;   // what follows them
  Environment env;                   // set over the launcher's own environment
  // Typed into the client's own prompt rather than passed to it.
  std::optional<std::string> typed_password;
  ~ClientCommand();
};

}  // namespace gatehop
