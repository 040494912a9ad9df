/*
 * Checks the code that writes and judges the browser policy files letting chosen web origins open
 * vexo links. policy_origin turns a text into a canonical origin or nullopt, policy_file_text
 * builds a file from origins, and policy_refusal judges a file text for one browser and one
 * origin. An empty string from policy_refusal means the origin gets through; other text is the
 * reason it does not. The tests feed the writer's output back to the judge, compare it with the
 * shipped examples, and hand the judge broken or foreign policies.
 */
#include "support/browser_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gatehop {
namespace {

// Strips the file name, then support, then tests, which leaves the root of the source tree. If the
// compiler was given a relative path, the result is resolved against the directory the test runs
// in.
const std::filesystem::path kSourceDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

TEST(BrowserPolicyTest, TakesOnlyAnExactOriginAndWritesItAsBrowsersDo) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  };
  // Accepted rows show the canonical form: lower-case scheme and host, and a port dropped when it
  // is the scheme's default (443 for https, 80 for http) but kept otherwise. Refused ports include
  // 65536, one past the 16-bit range, and 0443 with its leading zero. The NUL row passes its
  // length, 25 characters of origin plus NUL and x, because a plain literal would end at the NUL
  // and become a valid origin. The last two rows sit on either side of the 63-character DNS label
  // limit.
  const Case cases[] = {
      {"https://vault.example.com", "https://vault.example.com"},
      {"HTTPS://Vault.Example.COM", "https://vault.example.com"},
      {"https://vault.example.com:443", "https://vault.example.com"},
      {"http://vault.example.com:80", "http://vault.example.com"},
      {"https://vault.example.com:8443", "https://vault.example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://[fe80::1]", "https://[fe80::1]"},
      {"https://vault-1.example.com", "https://vault-1.example.com"},
      // Everything else: a browser would not match it, or it could reshape
      // the JSON file it is written into.
      {"https://vault.example.com/", std::nullopt},
      {"https://vault.example.com/path", std::nullopt},
      {"https://vault.example.com?x", std::nullopt},
      {"https://vault.example.com#x", std::nullopt},
      {"https://user@vault.example.com", std::nullopt},
      {"https://*.example.com", std::nullopt},
      {"*", std::nullopt},
      {"https://*", std::nullopt},
      {"vault.example.com", std::nullopt},
      {"ftp://vault.example.com", std::nullopt},
      {"vexo://vault.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://vault.example.com:", std::nullopt},
      {"https://vault.example.com:0", std::nullopt},
      {"https://vault.example.com:65536", std::nullopt},
      {"https://vault.example.com:0443", std::nullopt},
      {"https://vault.example.com:44a", std::nullopt},
      {"https://vault.example.com.", std::nullopt},
      {"https://vault..example.com", std::nullopt},
      {"https://-vault.example.com", std::nullopt},
      {"https://vault-.example.com", std::nullopt},
      {"https://vault_1.example.com", std::nullopt},
      {"https://vault.example.com\"},{\"x\":\"", std::nullopt},
      {"https://vault.example.com\\", std::nullopt},
      {"https://vault.example.com\n", std::nullopt},
      {" https://vault.example.com", std::nullopt},
      {"https://vault.example.com ", std::nullopt},
      {std::string("https://vault.example.com\0x", 27), std::nullopt},
      {"https://vault.ex\xc3\xa4mple.com", std::nullopt},
      {"https://256.1.1.1", std::nullopt},
      {"https://1.2.3", std::nullopt},
      {"https://example.123", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://[vault]", std::nullopt},
      {"https://" + std::string(64, 'a') + ".com", std::nullopt},
      {"https://" + std::string(63, 'a') + ".com", "https://" + std::string(63, 'a') + ".com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals fails a row both when a bad text is accepted and when a good one comes
    // back in another spelling.
    EXPECT_EQ(policy_origin(c.text), c.origin);
  }
}

TEST(BrowserPolicyTest, WrittenPoliciesAllowTheirOriginsAndNoOther) {
  // These differ only in port, so each has to be listed in its own right: an origin is scheme,
  // host and port together.
  const std::vector<std::string> origins = {"https://vault.example.com",
                                            "https://vault.example.com:8443"};
  for (const auto& browser : policy_browsers()) {
    SCOPED_TRACE(browser.name);
    std::string text = policy_file_text(browser.browser, origins);
    for (const auto& origin : origins) EXPECT_EQ(policy_refusal(browser.browser, text, origin), "");
    EXPECT_NE(policy_refusal(browser.browser, text, "https://other.example.com"), "");
  }
}

// The examples the package ships are the kit's own output for the example
// origin, so that they cannot drift from what --check accepts.
TEST(BrowserPolicyTest, ShippedExamplesAreWhatTheKitWrites) {
  struct Case {
    PolicyBrowser browser;
    const char* file;
  };
  for (const auto& c : {Case{PolicyBrowser::firefox, "firefox-policies.json"},
                        Case{PolicyBrowser::chromium, "chromium-vexo-links.json"}}) {
    SCOPED_TRACE(c.file);
    std::ifstream in(kSourceDir / "packaging/examples" / c.file);
    // Ends the test at a file that cannot be opened, so that it is reported as such and not as a
    // text mismatch.
    ASSERT_TRUE(in) << c.file;
    std::stringstream shipped;
    shipped << in.rdbuf();
    // The comparison covers spacing and the final newline too, so a change to the writer's layout
    // has to be made in the example files as well.
    EXPECT_EQ(shipped.str(), policy_file_text(c.browser, {"https://vault.example.com"}));
  }
  // Chrome has no example in the loop above; equal output lets the Chromium file stand for both.
  EXPECT_EQ(policy_file_text(PolicyBrowser::chrome, {"https://vault.example.com"}),
            policy_file_text(PolicyBrowser::chromium, {"https://vault.example.com"}));
}

TEST(BrowserPolicyTest, SaysWhyAHostileOrWrongPolicyLetsNothingThrough) {
  const std::string origin = "https://vault.example.com";
  // A bare member without outer braces; the row using it wraps it in a policies object. The
  // handler itself is acceptable, which leaves the origin list as the one thing to complain about.
  const std::string handlers =
      R"("Handlers": {"schemes": {"vexo": {"action": "useSystemDefault", "ask": false}}})";
  struct Case {
    const char* what;
    PolicyBrowser browser;
    std::string text;
    std::string says;  // "" when the file lets the origin through
  };
  // The 5000 bracket pairs balance and the 2 MiB text sits in a well-formed object, so depth and
  // size alone cause those refusals. The :443 row names the wanted origin but is refused for its
  // spelling. In the row with an empty reason, stray numbers and another protocol's entry without
  // origins do not hide a match. Firefox needs both the handler and the origin list; when both are
  // absent, the two reasons are joined by "; and".
  const Case cases[] = {
      {"not JSON", PolicyBrowser::chromium, "AutoLaunchProtocolsFromOrigins=vexo", "is not JSON"},
      {"empty", PolicyBrowser::chromium, "", "is not JSON"},
      {"too deep", PolicyBrowser::chromium, std::string(5000, '[') + std::string(5000, ']'),
       "deeper than"},
      {"too large", PolicyBrowser::chromium,
       "{\"x\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}", "larger than"},
      {"a list", PolicyBrowser::chromium, "[]", "is not a JSON object"},
      {"no policy", PolicyBrowser::chromium, "{\"HomepageLocation\": \"x\"}",
       "has no AutoLaunchProtocolsFromOrigins"},
      {"policy of the wrong type", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": {"protocol": "vexo"}})", "is not a list"},
      {"allowed_origins of the wrong type", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": "https://vault.example.com"}]})",
       "no list of allowed_origins"},
      {"origin of the wrong type", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": [7]}]})",
       "is not a text"},
      {"another scheme", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "zoommtg", "allowed_origins": ["https://vault.example.com"]}]})",
       "has no entry for vexo"},
      {"wildcard", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["*"]}]})",
       "\"*\" is a wildcard"},
      {"wildcard host", PolicyBrowser::chrome,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://*.example.com"]}]})",
       "is a wildcard"},
      {"origin with a slash", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com:443"]}]})",
       "written in another form"},
      {"another origin", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://old.example.com"]}]})",
       "does not list https://vault.example.com for vexo (it lists https://old.example.com)"},
      {"the origin among others", PolicyBrowser::chromium,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "x"}, 3, {"protocol": "vexo", "allowed_origins": [1, "https://vault.example.com"]}]})",
       ""},
      {"Firefox: policies at the top", PolicyBrowser::firefox,
       R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com"]}]})",
       "has no \"policies\" object"},
      {"Firefox: no handler", PolicyBrowser::firefox,
       R"({"policies": {"AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com"]}]}})",
       "has no Handlers entry for vexo"},
      {"Firefox: handler asks", PolicyBrowser::firefox,
       R"({"policies": {"Handlers": {"schemes": {"vexo": {"action": "useSystemDefault", "ask": true}}}, "AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com"]}]}})",
       "is not (\"Handlers\""},
      {"Firefox: handlers of the wrong type", PolicyBrowser::firefox,
       R"({"policies": {"Handlers": ["vexo"], "AutoLaunchProtocolsFromOrigins": [{"protocol": "vexo", "allowed_origins": ["https://vault.example.com"]}]}})",
       "has no Handlers entry"},
      {"Firefox: no origin", PolicyBrowser::firefox, "{\"policies\": {" + handlers + "}}",
       "has no AutoLaunchProtocolsFromOrigins"},
      {"Firefox: both missing", PolicyBrowser::firefox, R"({"policies": {}})",
       "; and has no AutoLaunchProtocolsFromOrigins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string refusal = policy_refusal(c.browser, c.text, origin);
    // Searching for an empty string succeeds at position 0 of whatever text, so without this
    // branch a refusal would pass where none is expected.
    if (c.says.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    }
  }
}

}  // namespace
}  // namespace gatehop
