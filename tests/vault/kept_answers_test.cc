#include "vault/kept_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_http.h"

namespace gatehop {
namespace {

HttpRequest get(const std::string& url) { return HttpRequest{HttpMethod::get, url, {}, std::nullopt}; }

TEST(KeptAnswersTest, AGivenAnswerServesOneGetOfItsUrlAndTheRestGoOn) {
  fakes::FakeHttp inner;
  inner.on("GET", "/api/whoami", 200, R"({"live":1})");
  inner.on("POST", "/api/whoami", 200, R"({"posted":1})");
  inner.on("GET", "/api/accounts/7", 200, R"({"live":2})");
  AnswerKeepingHttpClient http(inner, {{"http://vault/api/whoami", std::nullopt, 200, R"({"given":1})"},
                                       {"http://vault/api/accounts/7", "{}", 200, R"({"given":2})"}});

  // The prefetch passes on only what no given answer serves.
  http.prefetch({get("http://vault/api/whoami"), get("http://vault/api/targets/3")});
  ASSERT_EQ(inner.prefetches.size(), 1u);
  ASSERT_EQ(inner.prefetches[0].requests.size(), 1u);
  EXPECT_EQ(inner.prefetches[0].requests[0].url, "http://vault/api/targets/3");

  EXPECT_EQ(http.send(HttpRequest{HttpMethod::post, "http://vault/api/whoami", {}, "{}"}).body,
            R"({"posted":1})");
  EXPECT_EQ(http.send(get("http://vault/api/whoami")).body, R"({"given":1})");
  // Once: a second read asks the vault.
  EXPECT_EQ(http.send(get("http://vault/api/whoami")).body, R"({"live":1})");
  // A read with another body is another read.
  EXPECT_EQ(http.send(HttpRequest{HttpMethod::get, "http://vault/api/accounts/7", {}, "{\"x\":1}"}).body,
            R"({"live":2})");
  EXPECT_EQ(http.send(HttpRequest{HttpMethod::get, "http://vault/api/accounts/7", {}, "{}"}).body,
            R"({"given":2})");
  EXPECT_EQ(inner.calls(), (std::vector<std::string>{"POST /api/whoami", "GET /api/whoami",
                                                     "GET /api/accounts/7"}));
}

TEST(KeptAnswersTest, TheAnswersOfGetsGoOverAsTextAndComeBack) {
  fakes::FakeHttp inner;
  inner.on("GET", "/api/whoami", 200, R"({"user":{"username":"alice"}})");
  inner.on("GET", "/api/targets/3", 404, "gone");
  inner.on("POST", "/api/jobs/LoginCheckoutCredentials", 200, R"({"result":{}})");
  AnswerKeepingHttpClient http(inner);
  EXPECT_EQ(http.kept_answers_text(), "");
  inner.on("GET", "/api/accounts/7", 200, R"({"id":7})");
  http.send(get("http://vault/api/whoami"));
  http.send(HttpRequest{HttpMethod::get, "http://vault/api/accounts/7", {}, "{}"});
  http.send(get("http://vault/api/targets/3"));
  http.send(HttpRequest{HttpMethod::post, "http://vault/api/jobs/LoginCheckoutCredentials", {}, "{}"});
  // Only what answered 200 to a GET: a failed read ends a run anyway.
  auto kept = parse_kept_answers(http.kept_answers_text());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].url, "http://vault/api/whoami");
  EXPECT_EQ((*kept)[0].request_body, std::nullopt);
  EXPECT_EQ((*kept)[0].status, 200);
  EXPECT_EQ((*kept)[0].body, R"({"user":{"username":"alice"}})");
  EXPECT_EQ((*kept)[1].url, "http://vault/api/accounts/7");
  EXPECT_EQ((*kept)[1].request_body, "{}");
}

TEST(KeptAnswersTest, WhatIsNotKeptAnswersTextIsRefused) {
  for (std::string text : {std::string("{}"), std::string("not json"),
                           std::string(R"([{"url":"u","request":null,"status":"200","body":""}])"),
                           std::string(R"([{"url":"u","request":null,"body":""}])"),
                           std::string(R"([{"url":"u","status":200,"body":""}])"),
                           std::string(R"([{"url":"u","request":{},"status":200,"body":""}])"),
                           std::string(R"([{"url":1,"request":null,"status":200,"body":""}])"),
                           std::string(R"([{"url":"u","request":null,"status":200,"body":{}}])"),
                           "[" + std::string(kMaxKeptAnswersSize, ' ') + "]"}) {
    EXPECT_FALSE(parse_kept_answers(text)) << text.substr(0, 60);
  }
  EXPECT_EQ(parse_kept_answers("[]")->size(), 0u);
}

TEST(KeptAnswersTest, AnswersTooLargeOrNotTextAreNotHandedOver) {
  fakes::FakeHttp inner;
  inner.on("GET", "/api/whoami", 200, std::string(kMaxKeptAnswersSize, 'a'));
  inner.on("GET", "/api/targets/3", 200, "\xff\xfe");
  for (const char* path : {"/api/whoami", "/api/targets/3"}) {
    AnswerKeepingHttpClient http(inner);
    http.send(get(std::string("http://vault") + path));
    EXPECT_EQ(http.kept_answers_text(), "") << path;
  }
}

}  // namespace
}  // namespace gatehop
