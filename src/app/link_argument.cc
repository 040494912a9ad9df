#include "app/link_argument.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fatal_error.h"
#include "base/text.h"

namespace gatehop {

std::optional<LinkRequest> link_request(int argc, char** argv) {
  if (argc == 2 && argv[1] == kLinkStdinOption) return LinkRequest{LinkSource::standard_input};
  if (argc == 3 && argv[1] == kLinkFileOption) {
    return LinkRequest{LinkSource::handed_over_file, argv[2]};
  }
  // --detach takes its link before a run starts (entry.cc): alone, it names none.
  if (argc >= 2 && argv[1] == kDetachOption) return std::nullopt;
  if (argc == 2) return LinkRequest{LinkSource::argument, argv[1]};
  return std::nullopt;
}

Secret read_link_from(int fd, std::size_t max_size) {
  // Wiped on every way out; room for the whole link at once, so that it is
  // never copied by a growing buffer.
  WipingString link;
  link.reserve(max_size);
  const FatalError refused{"the link given on standard input is empty, too long or not one line"};
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (link.size() + n > max_size) {
      OPENSSL_cleanse(buffer, sizeof buffer);
      throw refused;
    }
    link.append(buffer, n);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (link.ends_with('\n')) link.pop_back();
  if (link.empty() || link.find_first_of(std::string_view("\0\n\r", 3)) != WipingString::npos) {
    throw refused;
  }
  return Secret(std::string_view(link));
}

LinkArgument::LinkArgument(char* argument) : text_(std::string_view(argument)) {
  OPENSSL_cleanse(argument, std::strlen(argument));
}

}  // namespace gatehop
