#include "ssh/ssh_builder.h"

#include <algorithm>
#include <filesystem>

#include "base/failure.h"

namespace gatehop {

std::pair<std::string, std::optional<std::string>> get_port_and_target(
    const std::string& target_name) {
  if (std::count(target_name.begin(), target_name.end(), ':') != 1) return {target_name, {}};
  auto colon = target_name.find(':');
  std::string port = target_name.substr(colon + 1);
  if (port.empty()) return {target_name.substr(0, colon), {}};
  return {target_name.substr(0, colon), port};
}

std::string known_hosts_host(const std::string& destination,
                             const std::optional<std::string>& port) {
  // ssh looks a host on another port up as "[host]:port", and orders the key
  // types it asks for by what it finds under that name only.
  if (port && *port != "22") return "[" + destination + "]:" + *port;
  return destination;
}

void refuse_option_like(const std::string& text, const char* what) {
  if (!text.empty() && text.front() == '-') {
    throw Failure(std::string("refusing ") + what + " \"" + text + "\": it begins with \"-\"");
  }
}

void refuse_unsafe_field(const std::string& text, const char* what) {
  bool unsafe = text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
                  return c <= 0x20 || c == 0x7f;
                });
  if (unsafe) {
    throw Failure(std::string("refusing to pin the host key: the ") + what +
                  " is empty or holds whitespace or control characters");
  }
}

void refuse_host_pattern(const std::string& destination, const std::optional<std::string>& port) {
  // ssh reads these as patterns, negation, lists or a hashed name in a host
  // field: a pin for "*" would vouch for the vault's key on every host. The
  // one bracket form is the "[host]:port" that known_hosts_host writes.
  constexpr std::string_view kPatternCharacters = "*?!,|[]";
  for (const std::string* part : {&destination, port ? &*port : nullptr}) {
    if (part && part->find_first_of(kPatternCharacters) != std::string::npos) {
      throw Failure("refusing to pin the host key: the destination \"" + destination +
                    "\" holds a host-pattern character");
    }
  }
}

std::string user_known_hosts_option(const std::string& path) {
  // ssh expands "%" tokens in this option and splits it at whitespace.
  bool unusable = std::any_of(path.begin(), path.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\\';
  });
  if (path.empty() || path.front() != '/' || unusable) {
    throw Failure("refusing to pin the host key: the path of the pinned file is unusable for ssh");
  }
  std::string value;
  for (char c : path) {
    if (c == '%') value.push_back('%');
    value.push_back(c);
  }
  return "UserKnownHostsFile=" + value;
}

}  // namespace gatehop
