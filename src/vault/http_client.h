// The HTTP seam: one request at a time, answered with a status and a body.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace gatehop {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> json_body;  // sent as application/json, also with GET
  bool verify_cert = true;
  // The header values carry the access and agent tokens.
  ~HttpRequest();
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

inline HttpRequest::~HttpRequest() {
  for (auto& [name, value] : headers) wipe_secret(value);
}

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

inline constexpr long kHttpTimeoutSeconds = 5;

// The run's client: one libcurl handle for every call, so all calls share one
// kept-alive connection.
HttpClient& default_http_client();

}  // namespace gatehop
