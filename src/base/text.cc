#include "base/text.h"

#include <openssl/crypto.h>

#include <string>

#include "base/failure.h"

namespace gatehop {

std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  auto begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhitespace) - begin + 1);
}

std::string first_line(std::string_view text) {
  return std::string(trim_whitespace(text.substr(0, text.find('\n'))));
}

std::optional<std::string_view> Lines::next() {
  if (rest_.empty()) return std::nullopt;
  auto end = rest_.find('\n');
  std::string_view line = rest_.substr(0, end);
  rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
  return line;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void refuse_nul(std::string_view value, std::string_view what) {
  if (value.find('\0') != std::string_view::npos) {
    throw Failure("refusing " + std::string(what) + ": it holds a NUL byte");
  }
}

void wipe_secret(std::string& s) {
  // The whole buffer, not only the text: a string that was moved from or
  // shortened keeps the old characters in it (inside the string itself for
  // short ones). The text keeps its length, now all zero bytes.
  const std::size_t size = s.size();
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.resize(size);
}

void wipe_secret(std::optional<std::string>& s) {
  if (s) wipe_secret(*s);
}

}  // namespace gatehop
