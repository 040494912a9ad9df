#include "rdp/client_version.h"

#include <cctype>

namespace gatehop {

namespace {

// What follows the banner, to the end of the output; nothing without one.
std::optional<std::string_view> after_banner(std::string_view output) {
  constexpr std::string_view kBanner = "This is FreeRDP version ";
  auto at = output.find(kBanner);
  if (at == std::string_view::npos) return std::nullopt;
  return output.substr(at + kBanner.size());
}

}  // namespace

std::string freerdp_version(std::string_view output) {
  auto rest = after_banner(output);
  if (!rest) return "";
  return std::string(rest->substr(0, rest->find_first_of(" \n")));
}

std::optional<int> freerdp_major_version(std::string_view output) {
  auto banner = after_banner(output);
  if (!banner) return std::nullopt;
  std::string_view rest = *banner;
  int major = 0;
  std::size_t digits = 0;
  // A few digits at most: a longer run is not a version and must not overflow.
  while (digits < rest.size() && digits < 4 &&
         std::isdigit(static_cast<unsigned char>(rest[digits]))) {
    major = major * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits == 4 || digits >= rest.size() || rest[digits] != '.') {
    return std::nullopt;
  }
  return major;
}

std::string rdp_gateway_argument(std::optional<int> major_version, const std::string& host) {
  if (major_version && *major_version >= 3) return "/gateway:g:" + host;
  return "/g:" + host;
}

}  // namespace gatehop
