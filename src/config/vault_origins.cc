#include "config/vault_origins.h"

#include <memory>

#include "base/curl_library.h"
#include "base/link_values.h"
#include "base/text.h"

namespace gatehop {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_library().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_library().url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_library().free(text);
  return out;
}

// Parses `text` as an absolute URL; nullopt when libcurl refuses it.
Url parse_url(std::string_view text) {
  if (!is_printable_ascii(text)) return nullptr;
  Url url(curl_library().url());
  if (!url) return nullptr;
  if (curl_library().url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = part(url, CURLUPART_SCHEME);
  auto host = part(url, CURLUPART_HOST);
  auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  Origin origin{lower_ascii(*scheme), lower_ascii(*host), 0};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (!is_port_number(*port)) return std::nullopt;
  origin.port = static_cast<unsigned>(std::stoul(*port));
  return origin;
}

}  // namespace

std::string origin_text(const Origin& origin) {
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

std::optional<Origin> origin_of_url(std::string_view url) {
  Url parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return origin_of(parsed.get());
}

std::optional<std::vector<Origin>> parse_origin_list(std::string_view text) {
  std::vector<Origin> origins;
  while (true) {
    auto comma = text.find(',');
    std::string_view entry = trim_whitespace(text.substr(0, comma));
    // An origin names a scheme explicitly: libcurl would guess one otherwise.
    if (entry.find("://") == std::string_view::npos) return std::nullopt;
    Url url = parse_url(entry);
    if (!url) return std::nullopt;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
        part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT) ||
        part(url.get(), CURLUPART_PATH) != "/") {
      return std::nullopt;
    }
    auto origin = origin_of(url.get());
    if (!origin) return std::nullopt;
    origins.push_back(std::move(*origin));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace gatehop
