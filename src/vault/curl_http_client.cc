#include <curl/curl.h>

#include <memory>

#include "launch/failure.h"
#include "launch/termination.h"
#include "vault/http_client.h"

namespace gatehop {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A termination signal ends a call at once; the run then ends through
// Terminated, with its clean-up.
int abort_on_termination(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return termination_pending() ? 1 : 0;
}

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_.reset(curl_easy_init());
    if (!handle_) throw Failure("HTTP client could not be initialised");
  }

  HttpResponse send(const HttpRequest& request) override {
    CURL* h = handle_.get();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) throw HttpError("out of memory");
      headers.release();
      headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");

    HttpResponse response;
    char error[CURL_ERROR_SIZE] = "";
    // Options stick on a reused handle: set every one that differs per call.
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_cert ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_cert ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_on_termination);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (request.json_body) {
      add_header("Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
      // POSTFIELDS makes a POST; a GET that carries a body says so here.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                       request.method == "POST" ? nullptr : request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                       request.method == "POST" ? nullptr : request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw_if_terminated();
    if (rc != CURLE_OK) {
      throw HttpError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  std::unique_ptr<CURL, CurlDeleter> handle_;
};

}  // namespace

HttpClient& default_http_client() {
  static CurlHttpClient client;
  return client;
}

}  // namespace gatehop
