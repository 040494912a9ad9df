// Small text helpers shared by the readers of links, settings and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatehop {

// `s` without leading and trailing ASCII whitespace.
std::string_view trim_whitespace(std::string_view s);

// The first line of `text`, without surrounding whitespace: what one line
// of a program's answer says.
std::string first_line(std::string_view text);

// The lines of `text` one at a time, without their "\n" (a last line needs
// none): "a\n\nb\n" gives "a", "" and "b". The one line splitter of the
// readers of files and program output.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line, or nothing after the last.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// `s` with the ASCII capitals A-Z made small, other bytes as they are
// (whatever the locale says).
std::string lower_ascii(std::string_view s);

// Throws Failure ("refusing {what}: it holds a NUL byte") when `value` holds
// one. A client reads its arguments, its environment and the lines of its
// files as C strings: a NUL would end the value there and drop the rest
// without a word (what followed a login name, or the options after it).
// The one rule for every value the launcher hands a client; the message
// never quotes the value, which may carry a token.
void refuse_nul(std::string_view value, std::string_view what);

// Overwrites a secret's bytes in a way the compiler cannot drop.
void wipe_secret(std::string& s);
void wipe_secret(std::optional<std::string>& s);

}  // namespace gatehop
