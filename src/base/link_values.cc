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

bool is_host_and_port(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!is_port_number(port)) return false;
    }
    return host.find(':') != std::string_view::npos &&
           std::all_of(host.begin(), host.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.';
           });
  }
  if (auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    if (!is_port_number(value.substr(colon + 1))) return false;
  }
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '_' || c == '.';
  });
}

}  // namespace gatehop
