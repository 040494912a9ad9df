// Small text helpers shared by the readers of links, settings and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatehop {

// `s` without leading and trailing ASCII whitespace.
std::string_view trim_whitespace(std::string_view s);

// `s` with the ASCII capitals A-Z made small, other bytes as they are
// (whatever the locale says).
std::string lower_ascii(std::string_view s);

// Overwrites a secret's bytes in a way the compiler cannot drop.
void wipe_secret(std::string& s);
void wipe_secret(std::optional<std::string>& s);

}  // namespace gatehop
