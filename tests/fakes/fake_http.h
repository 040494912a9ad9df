// An HttpClient that answers from canned responses keyed by "METHOD path" and
// records every request in order.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault/http_client.h"

namespace gatehop::fakes {

class FakeHttp : public HttpClient {
 public:
  // `base` is the vault URL the requests are expected to start with; the
  // rest of the URL is the path that answers are keyed by.
  explicit FakeHttp(std::string base = "http://vault") : base_(std::move(base)) {}

  // Queues an answer. Each request takes the next queued answer for its key;
  // the last one keeps answering.
  void on(const std::string& method, const std::string& path, long status, std::string body) {
    answers_[method + " " + path].push_back(Answer{status, std::move(body), std::nullopt});
  }
  // Answers with an HttpError carrying `what` (no answer at all).
  void fail(const std::string& method, const std::string& path, std::string what) {
    answers_[method + " " + path].push_back(Answer{0, "", std::move(what)});
  }

  // Forgets every answer and request.
  void reset() {
    answers_.clear();
    requests.clear();
    prefetches.clear();
  }

  // Notes what was asked for ahead, and how many requests had been sent
  // by then; sends nothing early (the calls answer as always).
  void prefetch(const std::vector<HttpRequest>& asked) override {
    prefetches.push_back({requests.size(), asked});
  }

  HttpResponse send(const HttpRequest& request) override {
    requests.push_back(request);
    std::string key = http_method_text(request.method) + std::string(" ") + path_of(request.url);
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.empty()) {
      ADD_FAILURE() << "unexpected request " << key;
      return {599, "no canned answer"};
    }
    Answer answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (answer.error) throw HttpError(*answer.error);
    return {answer.status, answer.body};
  }

  // "METHOD path" of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(http_method_text(r.method) + std::string(" ") + path_of(r.url));
    return out;
  }

  // The requests made for one key, in order.
  std::vector<HttpRequest> requests_for(const std::string& method, const std::string& path) const {
    std::vector<HttpRequest> out;
    for (const auto& r : requests)
      if (http_method_text(r.method) == method && path_of(r.url) == path) out.push_back(r);
    return out;
  }

  std::vector<HttpRequest> requests;
  struct Prefetch {
    std::size_t after_requests;
    std::vector<HttpRequest> requests;
  };
  std::vector<Prefetch> prefetches;

 private:
  struct Answer {
    long status;
    std::string body;
    std::optional<std::string> error;
  };

  std::string path_of(const std::string& url) const {
    return url.compare(0, base_.size(), base_) == 0 ? url.substr(base_.size()) : url;
  }

  std::string base_;
  std::map<std::string, std::deque<Answer>> answers_;
};

// Whether two requests are the same request: what a prefetch is matched by.
inline bool same_request(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.url == b.url && a.headers == b.headers &&
         a.json_body == b.json_body && a.verify_cert == b.verify_cert;
}

// The value of a request header, or nullopt.
inline std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return std::string(v);
  return std::nullopt;
}

}  // namespace gatehop::fakes
