#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/curl_library.h"
#include "base/failure.h"
#include "base/link_values.h"
#include "base/termination.h"
#include "base/text.h"
#include "vault/answer_limits.h"
#include "vault/http_client.h"

namespace gatehop {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_library().easy_cleanup(h); }
};
// The header lines carry the access and agent tokens: wiped before libcurl
// frees them.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* item = l; item; item = item->next) {
      if (item->data) OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
    curl_library().slist_free_all(l);
  }
};

struct BodySink {
  CURL* handle;
  std::string& body;
  bool too_large = false;  // a 200 answer past the limit: no usable answer
  bool cut_short = false;  // another status past the limit: its start is kept
};

// Stops the transfer (by taking less than was offered) once the answer
// passes the size limit, so a huge answer never sits in memory. A failure
// status keeps the start of its body: its message quotes only that much.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  std::size_t n = size * count;
  if (sink->body.size() + n > kMaxAnswerBytes) {
    long status = 0;
    curl_library().easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      sink->too_large = true;
    } else {
      sink->body.append(data, kMaxAnswerBytes - sink->body.size());
      sink->cut_short = true;
    }
    return 0;
  }
  if (sink->body.size() + n > sink->body.capacity()) {
    // Grown by hand: std::string would free the shorter buffer, which may
    // hold the start of a checked-out password, without wiping it.
    std::string grown;
    grown.reserve(std::min(kMaxAnswerBytes, std::max(sink->body.size() + n,
                                                     2 * sink->body.capacity())));
    grown.append(sink->body);
    wipe_secret(sink->body);
    sink->body.swap(grown);
  }
  sink->body.append(data, n);
  return n;
}

// A POST's body handed to libcurl through a callback that cannot rewind:
// libcurl re-sends a request on its own when a reused connection closes
// without an answer, and for a checkout that would lock the account twice.
// With no way back to the body's start it reports the failure instead, and
// the caller treats a checkout whose fate is unknown as made.
struct OneShotBody {
  const std::string& text;
  std::size_t sent = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* in) {
  auto* body = static_cast<OneShotBody*>(in);
  std::size_t n = std::min(size * count, body->text.size() - body->sent);
  std::memcpy(buffer, body->text.data() + body->sent, n);
  body->sent += n;
  return n;
}

// A seek to where the body still stands is no rewind: libcurl 8 asks for the
// start of the body before it sends a request on a handle whose last request
// failed, when nothing has been read yet.
int refuse_rewind(void* in, curl_off_t offset, int origin) {
  const auto* body = static_cast<const OneShotBody*>(in);
  bool in_place = origin == SEEK_SET && offset >= 0 && static_cast<std::size_t>(offset) == body->sent;
  return in_place ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The vault connection's socket, close-on-exec like every descriptor of the
// launcher: the clients must not inherit it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A termination signal ends a call at once; the run then ends through
// Terminated, with its clean-up.
int abort_on_termination(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return termination_pending() ? 1 : 0;
}

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() {
    handle_.reset(curl_library().easy_init());
    if (!handle_) throw Failure("HTTP client could not be initialised");
  }

  HttpResponse send(const HttpRequest& request) override {
    CURL* h = handle_.get();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_library().slist_append(headers.get(), line.c_str());
      if (!grown) throw HttpError("out of memory");
      headers.release();
      headers.reset(grown);
    };
    // libcurl sends header lines as given: a line break in a value would end
    // the header and let the rest of the value be read as more headers, or
    // as a second request.
    for (const auto& [name, value] : request.headers) {
      if (has_control_character(name) || has_control_character(value)) {
        throw HttpError("the request header " +
                        (has_control_character(name) ? std::string("name") : name) +
                        " holds a control character");
      }
      std::string line = name + ": " + value;
      add_header(line);
      wipe_secret(line);
    }
    if (has_control_character(request.url)) {
      throw HttpError("the request URL holds a control character");
    }
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");

    HttpResponse response;
    BodySink sink{h, response.body};
    char error[CURL_ERROR_SIZE] = "";
    const auto setopt = curl_library().easy_setopt;
    // Options stick on a reused handle: set every one that differs per call.
    setopt(h, CURLOPT_URL, request.url.c_str());
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
    setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_cert ? 1L : 0L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_cert ? 2L : 0L);
    setopt(h, CURLOPT_ERRORBUFFER, error);
    setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    setopt(h, CURLOPT_WRITEDATA, &sink);
    // The vault is spoken to over HTTP(S) only, whatever scheme a link names.
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_XFERINFOFUNCTION, abort_on_termination);
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    std::optional<OneShotBody> one_shot;
    if (request.json_body && request.method == "POST") {
      add_header("Content-Type: application/json");
      one_shot.emplace(OneShotBody{*request.json_body});
      setopt(h, CURLOPT_POST, 1L);
      setopt(h, CURLOPT_POSTFIELDS, nullptr);
      setopt(h, CURLOPT_READFUNCTION, read_body);
      setopt(h, CURLOPT_READDATA, &*one_shot);
      setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind);
      setopt(h, CURLOPT_SEEKDATA, &*one_shot);
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
      setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else if (request.json_body) {
      add_header("Content-Type: application/json");
      setopt(h, CURLOPT_POSTFIELDS, request.json_body->c_str());
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
      // POSTFIELDS makes a POST; a GET that carries a body says so here.
      setopt(h, CURLOPT_CUSTOMREQUEST,
                       request.method == "POST" ? nullptr : request.method.c_str());
    } else if (request.method == "GET") {
      setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      setopt(h, CURLOPT_POSTFIELDS, "");
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      setopt(h, CURLOPT_CUSTOMREQUEST,
                       request.method == "POST" ? nullptr : request.method.c_str());
    }
    setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_library().easy_perform(h);
    setopt(h, CURLOPT_HTTPHEADER, nullptr);
    setopt(h, CURLOPT_POSTFIELDS, nullptr);
    setopt(h, CURLOPT_READFUNCTION, nullptr);
    setopt(h, CURLOPT_READDATA, nullptr);
    setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
    setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw_if_terminated();
    if (sink.too_large) {
      throw HttpError("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    }
    if (rc != CURLE_OK && !sink.cut_short) {
      throw HttpError(error[0] ? std::string(error)
                               : std::string(curl_library().easy_strerror(rc)));
    }
    curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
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
