// Vault origins: the scheme, host and port that a vault URL leads to, and
// the administrator's list of the origins that links may name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatehop {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  unsigned port = 0;   // the scheme's default port when the URL gives none
  bool operator==(const Origin&) const = default;
};

// "scheme://host:port".
std::string origin_text(const Origin& origin);

// The origin a request to `url` goes to, read by libcurl's own URL parser so
// that it is the host libcurl connects to. nullopt when the URL cannot be
// read or its scheme is neither http nor https.
std::optional<Origin> origin_of_url(std::string_view url);

// A comma-separated list of "scheme://host[:port]" (spaces around entries
// allowed). nullopt when the list is empty or any entry is not exactly an
// origin: no user, path (a lone "/" aside), query or fragment.
std::optional<std::vector<Origin>> parse_origin_list(std::string_view text);

}  // namespace gatehop
