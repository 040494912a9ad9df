#include "base/link_values.h"

#include <algorithm>

namespace gatehop {

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool is_printable_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f;
  });
}

bool is_port_number(std::string_view value) {
  if (value.empty()) return false;
  unsigned long port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return false;
  }
  return port >= 1;
}

bool is_plain_id(std::string_view value) {
  // libcurl folds "." and ".." path segments away, so either would move the
  // request to another endpoint.
  if (value.empty() || value == "." || value.find("..") != std::string_view::npos) return false;
  if (!is_printable_ascii(value)) return false;
  // A backslash is a path separator to some web servers.
  return value.find_first_of("/\\?#% ") == std::string_view::npos;
}

}  // namespace gatehop
