// Pieces of the ssh command line.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace gatehop {

// "host:port" → (host, port); any other number of ":" (none, or two and
// more as in an IPv6 address) leaves the whole name as the host. An empty
// port counts as none.
std::pair<std::string, std::optional<std::string>> get_port_and_target(const std::string& target_name);

// The host field under which ssh looks a destination up: "[host]:port" for a
// port other than 22, the bare destination otherwise.
std::string known_hosts_host(const std::string& destination, const std::optional<std::string>& port);

// Throws Failure when `text` would be read by ssh as an option.
void refuse_option_like(const std::string& text, const char* what);

// Throws Failure when `text` is empty or holds whitespace or a control
// character (it would break or add known-hosts lines).
void refuse_unsafe_field(const std::string& text, const char* what);

// Throws Failure when the destination or port holds a character that ssh
// reads as a pattern in a known-hosts host field ("* ? ! , |" or brackets).
void refuse_host_pattern(const std::string& destination, const std::optional<std::string>& port);

// "UserKnownHostsFile={path}" for an absolute path, with "%" doubled (ssh
// expands "%" tokens there); Failure for a path that ssh would split or
// unquote.
std::string user_known_hosts_option(const std::string& path);

}  // namespace gatehop
