#include "vault/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "config/deployment_settings.h"
#include "vault/connection_options.h"

namespace gatehop {
namespace {

EnvironmentLookup lookup(const std::map<std::string, std::string>& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The order of a run's choice: the settings file, then libcurl's own
// variables (which libcurl then applies itself), then the desktop, asked
// only in a desktop session and only when nothing else names a proxy.
TEST(ProxyChoiceTest, SettingsThenEnvironmentThenDesktop) {
  struct {
    std::string what;
    std::optional<std::string> setting;
    std::map<std::string, std::string> env;
    std::string url;
    ProxySource source;
    std::string proxy;
    bool set_by_launcher;
    std::string reason;
    bool desktop_asked;
  } cases[] = {
      {"nothing at all", std::nullopt, {}, "https://v:443/", ProxySource::none, "", false, "", false},
      {"the setting wins over the environment", "http://p.corp:3128",
       {{"https_proxy", "http://e:1"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, "https://v:443/",
       ProxySource::settings, "http://p.corp:3128", true, "PROXY=http://p.corp:3128", false},
      {"DIRECT turns the environment's proxy off", "DIRECT", {{"ALL_PROXY", "socks5h://e:1"}},
       "https://v:443/", ProxySource::settings, "", true, "PROXY=DIRECT", false},
      {"https_proxy before HTTPS_PROXY before all_proxy", std::nullopt,
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}, {"all_proxy", "http://c:1"}},
       "https://v:443/", ProxySource::environment, "http://a:1", false, "https_proxy", false},
      {"ALL_PROXY alone", std::nullopt, {{"ALL_PROXY", "http://c:1"}}, "https://v:443/",
       ProxySource::environment, "http://c:1", false, "ALL_PROXY", false},
      {"an empty variable counts as unset", std::nullopt,
       {{"https_proxy", ""}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, "https://v:443/",
       ProxySource::pac, "http://pac:8080", true, "PAC file file:///pac", true},
      {"HTTP_PROXY is not read (CGI's variable)", std::nullopt,
       {{"HTTP_PROXY", "http://h:1"}}, "http://v:80/", ProxySource::none, "", false, "", false},
      {"http_proxy for a plain-HTTP vault", std::nullopt, {{"http_proxy", "http://h:1"}},
       "http://v:80/", ProxySource::environment, "http://h:1", false, "http_proxy", false},
      {"no_proxy alone still leaves the choice to libcurl", std::nullopt,
       {{"no_proxy", "other"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, "https://v:443/",
       ProxySource::environment, "", false, "no_proxy=other", false},
      {"NO_PROXY matches the vault", std::nullopt,
       {{"https_proxy", "http://a:1"}, {"NO_PROXY", "v"}}, "https://v:443/",
       ProxySource::environment, "", false, "no_proxy=v", false},
      {"a desktop session with nothing else", std::nullopt,
       {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "https://v:443/", ProxySource::pac,
       "http://pac:8080", true, "PAC file file:///pac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeploymentSettings settings;
    settings.proxy = c.setting;
    bool asked = false;
    DesktopProxyLookup desktop = [&](const std::string& url) -> std::optional<DesktopProxy> {
      asked = true;
      EXPECT_EQ(url, c.url);
      return DesktopProxy{ProxySource::pac, "http://pac:8080", "PAC file file:///pac"};
    };
    ProxyChoice choice = choose_proxy(c.url, &settings, lookup(c.env), desktop);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.set_by_launcher, c.set_by_launcher);
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(asked, c.desktop_asked);
  }
}

TEST(ProxyChoiceTest, NoProxyListsAsLibcurlReadsThem) {
  struct {
    std::string list;
    std::string host;
    bool matches;
  } cases[] = {
      {"*", "vault.corp", true},
      {"vault.corp", "vault.corp", true},
      {"corp", "vault.corp", true},
      {".corp", "vault.corp", true},
      {"Vault.Corp", "vault.corp", true},
      {"other, vault.corp ", "vault.corp", true},
      {"ault.corp", "vault.corp", false},
      {"vault.corp.evil", "vault.corp", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"", "vault.corp", false},
      {",,", "vault.corp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
  }
}

TEST(ProxyChoiceTest, MessagesNeverShowAProxyPassword) {
  struct {
    std::string proxy;
    std::string shown;
  } cases[] = {
      {"http://alice:Pw-1@proxy:3128", "http://proxy:3128"},
      {"http://alice@proxy:3128/", "http://proxy:3128/"},
      {"alice:Pw-1@proxy:3128", "proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(proxy_for_display(c.proxy), c.shown);
  }
}

// Basic sends the password readable by anyone on the way to the proxy:
// only when that way is TLS.
TEST(ProxyChoiceTest, BasicAuthenticationOnlyOverTls) {
  EXPECT_EQ(proxy_auth_methods("http://proxy:3128") & CURLAUTH_BASIC, 0ul);
  EXPECT_NE(proxy_auth_methods("http://proxy:3128") & CURLAUTH_NEGOTIATE, 0ul);
  EXPECT_NE(proxy_auth_methods("http://proxy:3128") & CURLAUTH_NTLM, 0ul);
  EXPECT_NE(proxy_auth_methods("https://proxy:443") & CURLAUTH_BASIC, 0ul);
  EXPECT_EQ(proxy_auth_methods("proxy:3128") & CURLAUTH_BASIC, 0ul);
}

// After a 407 from a proxy spoken to over TLS, the credentials go with the
// first CONNECT of a new attempt only where that needs no challenge, only
// when the CONNECT could not be sent (no tunnel stood: nothing reached the
// vault), and never Basic over plain HTTP.
TEST(ProxyChoiceTest, ProxyAuthenticationSentAtOnceAfterALostConnect) {
  const std::string tls = "https://alice:pw@proxy:443";
  const unsigned long basic = CURLAUTH_BASIC;
  const struct {
    const char* name;
    std::string proxy;
    CURLcode result;
    long connect_code;
    unsigned long offered;
    unsigned long sent;
  } cases[] = {
      {"Basic over TLS, CONNECT not sent", tls, CURLE_SEND_ERROR, 407, basic, basic},
      {"Negotiate preferred to Basic", tls, CURLE_SEND_ERROR, 407,
       CURLAUTH_NEGOTIATE | basic, CURLAUTH_NEGOTIATE},
      {"Negotiate without a user name", "https://proxy:443", CURLE_SEND_ERROR, 407,
       CURLAUTH_NEGOTIATE, CURLAUTH_NEGOTIATE},
      {"Basic without a user name", "https://proxy:443", CURLE_SEND_ERROR, 407, basic, 0},
      {"Digest needs the proxy's challenge", tls, CURLE_SEND_ERROR, 407,
       CURLAUTH_DIGEST | basic, 0},
      {"NTLM needs the proxy's challenge", tls, CURLE_SEND_ERROR, 407, CURLAUTH_NTLM | basic, 0},
      {"Basic over plain HTTP", "http://alice:pw@proxy:3128", CURLE_SEND_ERROR, 407, basic, 0},
      {"the proxy refused the credentials", tls, CURLE_COULDNT_CONNECT, 407, basic, 0},
      {"an answer lost after the tunnel", tls, CURLE_RECV_ERROR, 407, basic, 0},
      {"a send failure without a 407", tls, CURLE_SEND_ERROR, 0, 0, 0},
      {"a send failure after a 403", tls, CURLE_SEND_ERROR, 403, 0, 0},
      {"a 407 that offers nothing", tls, CURLE_SEND_ERROR, 407, 0, 0},
      {"no proxy", "", CURLE_SEND_ERROR, 407, basic, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_auth_to_send_at_once(c.proxy, c.result, c.connect_code, c.offered), c.sent);
  }
}

}  // namespace
}  // namespace gatehop
