#include "vault/desktop_proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

TEST(DesktopProxyTest, GioProxiesAsLibcurlTakesThem) {
  struct {
    std::string gio;
    std::optional<std::string> curl;
  } cases[] = {
      {"direct://", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://proxy:443", "https://proxy:443"},
      {"socks://proxy:1080", "socks5h://proxy:1080"},
      {"socks5://proxy:1080", "socks5h://proxy:1080"},
      {"socks4a://proxy:1080", "socks4a://proxy:1080"},
      {"ftp://proxy:21", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gio);
    EXPECT_EQ(curl_proxy_of_gio(c.gio), c.curl);
  }
}

// The kept "no proxy" answer holds only while every file the desktop's
// proxy mode could come from, and every variable that picks them, is as it
// was when the answer was read.
TEST(DesktopProxyTest, TheSettingsStampFollowsTheFilesAndVariables) {
  fakes::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"GSETTINGS_BACKEND", "keyfile"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::string none = desktop_settings_stamp(lookup);
  EXPECT_EQ(desktop_settings_stamp(lookup), none);
  home.write(".config/glib-2.0/settings/keyfile", "[system/proxy]\nmode='none'\n");
  const std::string written = desktop_settings_stamp(lookup);
  EXPECT_NE(written, none);
  home.write(".config/glib-2.0/settings/keyfile", "[system/proxy]\nmode='auto'\n");
  EXPECT_NE(desktop_settings_stamp(lookup), written);
  home.write(".config/dconf/user", "GVariant");
  const std::string dconf = desktop_settings_stamp(lookup);
  EXPECT_NE(dconf, written);
  for (const char* name : {"XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND", "DCONF_PROFILE",
                           "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "GSETTINGS_SCHEMA_DIR"}) {
    SCOPED_TRACE(name);
    auto changed = env;
    std::swap(env, changed);
    env[name] = "/elsewhere";
    EXPECT_NE(desktop_settings_stamp(lookup), dconf);
    std::swap(env, changed);
  }
  EXPECT_EQ(desktop_settings_stamp(lookup), dconf);
}

}  // namespace
}  // namespace gatehop
