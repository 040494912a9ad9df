// FreeRDP 3's command line read from the client's environment rather than
// its argv, so that a login name holding the gateway token is not on a
// command line, which every local user can read (/proc/PID/cmdline); the
// environment is the process's owner's alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/client_command.h"

namespace gatehop {

// The variable that carries the arguments, one a line.
inline constexpr std::string_view kRdpArgumentsVariable = "GATEHOP_RDP_ARGUMENTS";

// `program` and `arguments` as FreeRDP 3 takes them from its environment:
// the command line is the program and "/args-from:env:GATEHOP_RDP_ARGUMENTS",
// which cannot be mixed with other arguments; the variable, set in `env`,
// holds the arguments one a line, each taken as it is. Throws Failure for an
// argument holding a line end, which would split it in two, or a NUL.
std::vector<std::string> arguments_in_environment(const std::string& program,
                                                  const std::vector<Secret>& arguments,
                                                  SecretEnvironment& env);

}  // namespace gatehop
