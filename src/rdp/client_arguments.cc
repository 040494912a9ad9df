#include "rdp/client_arguments.h"

#include "base/failure.h"
#include "base/text.h"

namespace gatehop {
namespace {

std::string args_from_option() { return "/args-from:env:" + std::string(kRdpArgumentsVariable); }

}  // namespace

void move_arguments_to_environment(std::vector<std::string>& command, SecretEnvironment& env) {
  if (command.empty()) return;
  std::string lines;
  // FreeRDP 3.10 splits at "\n" alone and keeps everything else of a line,
  // "\r", spaces and backslashes included, as measured with the client.
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (command[i].find('\n') != std::string::npos || command[i].find('\0') != std::string::npos) {
      wipe_secret(lines);
      throw Failure("an RDP client argument holds a line end or a NUL byte");
    }
    lines.append(command[i]).push_back('\n');
  }
  for (std::size_t i = 1; i < command.size(); ++i) wipe_secret(command[i]);
  command.resize(1);
  command.push_back(args_from_option());
  env[std::string(kRdpArgumentsVariable)] = Secret(std::move(lines));
}

bool reads_arguments_from_environment(const std::vector<std::string>& argv,
                                      const SecretEnvironment& env) {
  return argv.size() == 2 && argv[1] == args_from_option() &&
         env.count(std::string(kRdpArgumentsVariable)) != 0;
}

std::vector<std::string> arguments_as_read(const std::vector<std::string>& argv,
                                           const SecretEnvironment& env) {
  if (!reads_arguments_from_environment(argv, env)) return argv;
  std::vector<std::string> args = {argv[0]};
  Lines lines(env.at(std::string(kRdpArgumentsVariable)).text());
  while (auto line = lines.next()) args.emplace_back(*line);
  return args;
}

}  // namespace gatehop
