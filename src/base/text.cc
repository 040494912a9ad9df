#include "base/text.h"

#include <openssl/crypto.h>

namespace gatehop {

std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  auto begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhitespace) - begin + 1);
}

void wipe_secret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void wipe_secret(std::optional<std::string>& s) {
  if (s) wipe_secret(*s);
}

}  // namespace gatehop
