#include <gtest/gtest.h>

#include <string>

#include "vault/http_client.h"

namespace gatehop {
namespace {

// The seam refuses a request that libcurl would send with a broken header
// line, before any connection is made (port 9 of loopback: nothing listens,
// so a request that got through would fail differently).
TEST(CurlHttpClientTest, RefusesControlCharactersInHeadersAndUrl) {
  struct {
    HttpRequest request;
    std::string error;
  } cases[] = {
      {{HttpMethod::get, "http://127.0.0.1:9/api/whoami",
        {{"Authorization", "Bearer t\r\nContent-Length: 44"}}, std::nullopt, true},
       "the request header Authorization holds a control character"},
      {{HttpMethod::get, "http://127.0.0.1:9/api/whoami", {{"Agent-auth", "x\ny"}}, std::nullopt, true},
       "the request header Agent-auth holds a control character"},
      {{HttpMethod::get, "http://127.0.0.1:9/api/whoami", {{"X\r\nY", "v"}}, std::nullopt, true},
       "the request header name holds a control character"},
      {{HttpMethod::get, "http://127.0.0.1:9/api/targets/1\r\nX: y", {}, std::nullopt, true},
       "the request URL holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      default_http_client().send(c.request);
      ADD_FAILURE() << "sent";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace gatehop
