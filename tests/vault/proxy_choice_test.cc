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

}  // namespace
}  // namespace gatehop
