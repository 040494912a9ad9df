// The HTTP seam: one request at a time, answered with a status and a body;
// reads that a caller will make later may be asked for ahead (prefetch).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace gatehop {

// The values carry the access and agent tokens: wiped when they go.
using HttpHeaders = std::vector<std::pair<std::string, WipingString>>;

enum class HttpMethod { get, post };

// The method as it goes on the wire and into the support log.
constexpr const char* http_method_text(HttpMethod method) {
  return method == HttpMethod::get ? "GET" : "POST";
}

struct HttpRequest {
  HttpMethod method;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> json_body;  // sent as application/json, also with GET
  bool verify_cert = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A request that got no answer (connection refused, time-out, TLS failure).
// Its text describes the failure and never holds a header's value.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& what) : std::runtime_error(what) {}
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // GET requests that the caller will send() later, each once. A client may
  // send them early, side by side, and keep their answers for those send()
  // calls, which then return (or throw) what they would have; or do nothing
  // at all, as this one does. A send() of any other request is unaffected.
  virtual void prefetch(const std::vector<HttpRequest>& requests) { (void)requests; }
};

inline constexpr long kHttpTimeoutSeconds = 5;

// The run's client: all calls share one kept-alive connection. Once that
// connection is known to speak HTTP/2 (the server chose it in the TLS
// handshake), prefetched GETs go out on it at once as streams of their own;
// on HTTP/1.1 prefetch does nothing, and calls go one after another.
HttpClient& default_http_client();

}  // namespace gatehop
