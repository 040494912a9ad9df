#include "rdp/client_arguments.h"

#include "base/failure.h"
#include "base/text.h"

namespace gatehop {
namespace {

std::string args_from_option() { return "/args-from:env:" + std::string(kRdpArgumentsVariable); }

}  // namespace

void move_arguments_to_environment(std::vector<std::string>& command, SecretEnvironment& env) {
  if (command.empty()) return;
  Secret lines;
  // FreeRDP 3.10 splits at "\n" alone and keeps everything else of a line,
  // "\r", spaces and backslashes included, as measured with the client.
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (command[i].find('\n') != std::string::npos || command[i].find('\0') != std::string::npos) {
      throw Failure("an RDP client argument holds a line end or a NUL byte");
    }
    lines.append(command[i]);
    lines.append("\n");
  }
  for (std::size_t i = 1; i < command.size(); ++i) wipe_secret(command[i]);
  command.resize(1);
  command.push_back(args_from_option());
  env[std::string(kRdpArgumentsVariable)] = std::move(lines);
}

}  // namespace gatehop
