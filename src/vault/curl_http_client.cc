#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/curl_library.h"
#include "base/failure.h"
#include "base/link_values.h"
#include "base/scope_exit.h"
#include "base/secret.h"
#include "base/secret_list.h"
#include "base/termination.h"
#include "base/text.h"
#include "vault/answer_limits.h"
#include "vault/connection_options.h"
#include "vault/http_client.h"
#include "vault/tls_session_store.h"

namespace gatehop {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_library().easy_cleanup(h); }
};
struct BodySink {
  CURL* handle;
  // May hold a checked-out password: every buffer it leaves as it grows,
  // and its last when it goes, is wiped.
  WipingString& body;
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
    sink->body.reserve(
        std::min(kMaxAnswerBytes, std::max(sink->body.size() + n, 2 * sink->body.capacity())));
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

// One request on its way: what libcurl writes the answer into and reads the
// body from. libcurl holds pointers into it, so it stays where it is made.
struct Transfer {
  Transfer(CURLM* multi, CURL* handle) : multi(multi), handle(handle) {}
  ~Transfer() { stop(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void start() {
    CURLMcode rc = curl_library().multi_add_handle(multi, handle);
    if (rc != CURLM_OK) throw HttpError(curl_library().multi_strerror(rc));
    running = true;
  }
  // Ends the transfer; one still on its way is abandoned (on HTTP/2 its
  // stream alone is reset).
  void stop() {
    if (running) curl_library().multi_remove_handle(multi, handle);
    running = false;
  }

  CURLM* multi;
  CURL* handle;
  SecretList headers;  // the lines hold the access and agent tokens
  std::optional<OneShotBody> one_shot;
  WipingString body;
  BodySink sink{handle, body};
  char error[CURL_ERROR_SIZE] = "";
  bool running = false;
  bool done = false;
  CURLcode result = CURLE_OK;
};

// A GET asked for ahead: the request as its send() will make it, and once
// started, its transfer on a handle of its own.
struct Prefetch {
  explicit Prefetch(const HttpRequest& request) : request(request) {}
  HttpRequest request;
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<Transfer> transfer;  // ended before its handle is freed
};

bool same_request(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.url == b.url && a.headers == b.headers &&
         a.json_body == b.json_body && a.verify_cert == b.verify_cert;
}

// Whether the server chose HTTP/2 in the TLS handshake of the transfer's
// connection; nullopt while that is not known (no handshake done yet, no
// TLS, or a TLS library other than OpenSSL).
std::optional<bool> alpn_chose_http2(CURL* handle) {
  const CurlLibrary& curl = curl_library();
  if (!curl.tls_handshake_done || !curl.tls_alpn_selected) return std::nullopt;
  curl_tlssessioninfo* info = nullptr;
  if (curl.easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals ||
      !curl.tls_handshake_done(static_cast<const ssl_st*>(info->internals))) {
    return std::nullopt;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  curl.tls_alpn_selected(static_cast<const ssl_st*>(info->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// Whether a prefetched GET was lost with its connection rather than refused
// or answered badly: an HTTP/2 GOAWAY or a dropped connection fails every
// stream still on its way, where on HTTP/1.1 libcurl sends the request
// again by itself. Such a GET is sent again as an ordinary call (a new
// connection, the old one being gone); nothing but a GET ever is.
bool lost_with_connection(const HttpRequest& request, const Transfer& t) {
  if (request.method != HttpMethod::get || t.sink.too_large || t.sink.cut_short) return false;
  switch (t.result) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// Sets the options of one call on `h` (a reused handle keeps the options
// of the last call: every one that differs per call is set).
void configure(CURL* h, const HttpRequest& request, Transfer& t) {
  auto add_header = [&t](std::string_view line) { t.headers.append(Secret(line)); };
  // libcurl sends header lines as given: a line break in a value would end
  // the header and let the rest of the value be read as more headers, or
  // as a second request.
  for (const auto& [name, value] : request.headers) {
    if (has_control_character(name) || has_control_character(value)) {
      throw HttpError("the request header " +
                      (has_control_character(name) ? std::string("name") : name) +
                      " holds a control character");
    }
    Secret line{std::string_view(name)};
    line.append(": ");
    line.append(value);
    t.headers.append(std::move(line));
  }
  if (has_control_character(request.url)) {
    throw HttpError("the request URL holds a control character");
  }
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");

  const auto setopt = curl_library().easy_setopt;
  setopt(h, CURLOPT_URL, request.url.c_str());
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
  setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_cert ? 1L : 0L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_cert ? 2L : 0L);
  setopt(h, CURLOPT_ERRORBUFFER, t.error);
  setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  setopt(h, CURLOPT_WRITEDATA, &t.sink);
  setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&t));
  // The vault is spoken to over HTTP(S) only, whatever scheme a link names.
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_XFERINFOFUNCTION, abort_on_termination);
  setopt(h, CURLOPT_NOPROGRESS, 0L);
  setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // While the run's one connection is still being set up, a call waits to
  // learn whether it can share it rather than open another.
  setopt(h, CURLOPT_PIPEWAIT, 1L);
  set_connection_options(h, request.url);
  if (request.json_body && request.method == HttpMethod::post) {
    add_header("Content-Type: application/json");
    t.one_shot.emplace(OneShotBody{*request.json_body});
    setopt(h, CURLOPT_POST, 1L);
    setopt(h, CURLOPT_POSTFIELDS, nullptr);
    setopt(h, CURLOPT_READFUNCTION, read_body);
    setopt(h, CURLOPT_READDATA, &*t.one_shot);
    setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind);
    setopt(h, CURLOPT_SEEKDATA, &*t.one_shot);
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else if (request.json_body) {
    add_header("Content-Type: application/json");
    setopt(h, CURLOPT_POSTFIELDS, request.json_body->c_str());
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    // POSTFIELDS makes a POST; a GET that carries a body says so here.
    setopt(h, CURLOPT_CUSTOMREQUEST, http_method_text(HttpMethod::get));
  } else if (request.method == HttpMethod::get) {
    setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    setopt(h, CURLOPT_POSTFIELDS, "");
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  }
  setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
}

// Takes back what configure lent the handle that outlives the call.
void unconfigure(CURL* h) {
  const auto setopt = curl_library().easy_setopt;
  setopt(h, CURLOPT_HTTPHEADER, nullptr);
  setopt(h, CURLOPT_POSTFIELDS, nullptr);
  setopt(h, CURLOPT_READFUNCTION, nullptr);
  setopt(h, CURLOPT_READDATA, nullptr);
  setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
  setopt(h, CURLOPT_SEEKDATA, nullptr);
  setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  setopt(h, CURLOPT_WRITEDATA, nullptr);
  setopt(h, CURLOPT_PRIVATE, nullptr);
}

// The answer of a finished transfer, or the failure that stands for it.
HttpResponse outcome(Transfer& t) {
  if (t.result == CURLE_ABORTED_BY_CALLBACK) throw_if_terminated();
  if (t.sink.too_large) {
    throw HttpError("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (t.result != CURLE_OK && !t.sink.cut_short) {
    throw HttpError(transfer_failure_text(t.handle, t.result, t.error));
  }
  keep_tls_sessions(t.handle);
  HttpResponse response;
  curl_library().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body.assign(t.body.data(), t.body.size());
  return response;
}

// Every call goes through one multi handle, so that all share its one
// connection: one after another, as a single handle would make them, and on
// HTTP/2 side by side with the prefetched GETs.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() {
    handle_.reset(curl_library().easy_init());
    multi_ = curl_library().multi_init();
    if (!handle_ || !multi_) throw Failure("HTTP client could not be initialised");
    curl_library().multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  ~CurlHttpClient() override {
    prefetches_.clear();
    curl_library().multi_cleanup(multi_);
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse send(const HttpRequest& request) override {
    auto kept = std::find_if(prefetches_.begin(), prefetches_.end(),
                             [&](const Prefetch& p) { return same_request(p.request, request); });
    if (kept != prefetches_.end()) {
      if (kept->transfer) {
        // Sent ahead: its answer, once it is in.
        std::list<Prefetch> taken;
        taken.splice(taken.begin(), prefetches_, kept);
        run_until(*taken.front().transfer);
        if (!lost_with_connection(request, *taken.front().transfer)) {
          return outcome(*taken.front().transfer);
        }
      } else {
        prefetches_.erase(kept);  // never started: sent now, as any other
      }
    }
    CURL* h = handle_.get();
    // Taken back once the transfer has left the multi handle.
    ScopeExit lent([h] { unconfigure(h); });
    for (bool again = true;; again = false) {
      Transfer t(multi_, h);
      configure(h, request, t);
      t.start();
      run_until(t);
      t.stop();
      // A tunnel that failed at the proxy's authentication carried nothing
      // to the vault: made once more only then (see send_proxy_auth_at_once).
      if (again && t.result != CURLE_OK && send_proxy_auth_at_once(h, t.result)) continue;
      // A GET that shared its HTTP/2 connection with the reads sent ahead
      // is lost with them when it goes away; it is sent again as they are,
      // as libcurl does by itself on HTTP/1.1.
      if (again && multiplexing_ == Multiplexing::yes && lost_with_connection(request, t)) continue;
      return outcome(t);
    }
  }

  void prefetch(const std::vector<HttpRequest>& requests) override {
    if (multiplexing_ == Multiplexing::no) return;
    for (const HttpRequest& request : requests) {
      // Only reads: a POST (a checkout) goes out when and as its call says.
      if (request.method != HttpMethod::get) continue;
      if (std::any_of(prefetches_.begin(), prefetches_.end(),
                      [&](const Prefetch& p) { return same_request(p.request, request); })) {
        continue;
      }
      prefetches_.emplace_back(request);
    }
    if (start_prefetches()) {
      // Out on the wire now; their answers are taken in by later calls.
      int running = 0;
      if (curl_library().multi_perform(multi_, &running) == CURLM_OK) collect_finished();
    }
  }

 private:
  enum class Multiplexing { unknown, yes, no };

  // Drives every transfer until `target` is done. Prefetched transfers
  // finish on the way and keep their answers; a termination signal ends
  // them all at once.
  void run_until(Transfer& target) {
    // A signal that came between two calls ends the next one before it
    // sends anything, or hands over an answer that was kept.
    if (termination_pending()) {
      prefetches_.clear();
      throw_if_terminated();
    }
    for (;;) {
      int running = 0;
      CURLMcode rc = curl_library().multi_perform(multi_, &running);
      if (rc != CURLM_OK) {
        prefetches_.clear();
        throw HttpError(curl_library().multi_strerror(rc));
      }
      collect_finished();
      if (target.running) learn_protocol(target);
      if (start_prefetches()) continue;
      if (target.done) return;
      if (termination_pending()) {
        prefetches_.clear();
        throw_if_terminated();
      }
      // Wakes on the connection, on libcurl's own time-outs, or on the
      // termination self-pipe.
      int fd = termination_fd();
      curl_waitfd extra{fd, CURL_WAIT_POLLIN, 0};
      rc = curl_library().multi_poll(multi_, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1u : 0u,
                                     kHttpTimeoutSeconds * 1000, nullptr);
      if (rc != CURLM_OK) {
        prefetches_.clear();
        throw HttpError(curl_library().multi_strerror(rc));
      }
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_library().multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      CURLcode result = message->data.result;
      char* owner = nullptr;
      curl_library().easy_getinfo(handle, CURLINFO_PRIVATE, &owner);
      auto* t = reinterpret_cast<Transfer*>(owner);
      if (!t) continue;
      t->result = result;
      t->done = true;
      t->stop();
      learn_protocol(*t);
    }
  }

  // Whether the run's connection multiplexes: from the TLS handshake while
  // a call is under way, else from the version of the first answer.
  void learn_protocol(const Transfer& t) {
    if (multiplexing_ != Multiplexing::unknown) return;
    if (t.done) {
      long version = 0;
      curl_library().easy_getinfo(t.handle, CURLINFO_HTTP_VERSION, &version);
      if (version == CURL_HTTP_VERSION_2_0) {
        multiplexing_ = Multiplexing::yes;
      } else if (version != 0) {
        multiplexing_ = Multiplexing::no;
      }
    } else if (!prefetches_.empty()) {
      if (auto http2 = alpn_chose_http2(t.handle)) {
        multiplexing_ = *http2 ? Multiplexing::yes : Multiplexing::no;
      }
    }
  }

  // Starts the prefetched GETs not started yet once the connection is known
  // to multiplex; forgets them once it is known not to. True when any was
  // started.
  bool start_prefetches() {
    if (multiplexing_ == Multiplexing::no) {
      prefetches_.remove_if([](const Prefetch& p) { return !p.transfer; });
      return false;
    }
    if (multiplexing_ != Multiplexing::yes) return false;
    bool started = false;
    for (auto it = prefetches_.begin(); it != prefetches_.end();) {
      if (it->transfer) {
        ++it;
        continue;
      }
      try {
        it->handle.reset(curl_library().easy_init());
        if (!it->handle) throw HttpError("out of memory");
        auto t = std::make_unique<Transfer>(multi_, it->handle.get());
        configure(it->handle.get(), it->request, *t);
        t->start();
        it->transfer = std::move(t);
        started = true;
        ++it;
      } catch (const HttpError&) {
        // Its own send() makes it as any other call, and fails the same way.
        it = prefetches_.erase(it);
      }
    }
    return started;
  }

  std::unique_ptr<CURL, CurlDeleter> handle_;  // the calls' own, reused
  CURLM* multi_ = nullptr;
  Multiplexing multiplexing_ = Multiplexing::unknown;
  std::list<Prefetch> prefetches_;
};

}  // namespace

HttpClient& default_http_client() {
  static CurlHttpClient client;
  return client;
}

}  // namespace gatehop
