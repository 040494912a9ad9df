#include "rdp/client_arguments.h"

#include "base/failure.h"

namespace gatehop {
namespace {

std::string args_from_option() { return "/args-from:env:" + std::string(kRdpArgumentsVariable); }

}  // namespace

std::vector<std::string> arguments_in_environment(const std::string& program,
                                                  const std::vector<Secret>& arguments,
                                                  SecretEnvironment& env) {
  Secret lines;
  // FreeRDP 3.10 splits at "\n" alone and keeps everything else of a line,
  // "\r", spaces and backslashes included, as measured with the client.
  for (const Secret& argument : arguments) {
    if (argument.text().find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      throw Failure("an RDP client argument holds a line end or a NUL byte");
    }
    lines.append(argument.text());
    lines.append("\n");
  }
  env[std::string(kRdpArgumentsVariable)] = std::move(lines);
  return {program, args_from_option()};
}

}  // namespace gatehop
