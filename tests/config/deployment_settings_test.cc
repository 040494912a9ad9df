#include "config/deployment_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"

namespace gatehop {
namespace {

const std::string kPath = "/etc/vexo/site.conf";

std::string settings_text(const std::string& vexo, const std::string& agent,
                          const std::string& nonce, const std::string& id) {
  return "VEXO_SECRET=" + vexo + "\nAGENT_SECRET=" + agent + "\nAGENT_NONCE=" + nonce +
         "\nAGENT_IDENTIFIER=" + id + "\n";
}

TEST(DeploymentSettingsTest, ParsesValidFiles) {
  struct {
    std::string what;
    std::string text;
  } cases[] = {
      {"plain", settings_text("VVVVVVVVVVVVVVVV", "AAAAAAAAAAAAAAAA", "000102030405060708090a0b",
                              "IIIIIIIIIIIIIIII")},
      {"comments, blanks, spaces, CRLF, upper-case hex, no final line end",
       "# site keys\r\n\r\n  VEXO_SECRET = VVVVVVVVVVVVVVVV \r\nAGENT_SECRET=AAAAAAAAAAAAAAAA\r\n"
       "\tAGENT_NONCE=000102030405060708090A0B\r\nAGENT_IDENTIFIER=IIIIIIIIIIIIIIII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_deployment_settings(c.text, kPath);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& s = *parsed;
    EXPECT_EQ(s.vexo_secret, "VVVVVVVVVVVVVVVV");
    EXPECT_EQ(s.agent_secret, "AAAAAAAAAAAAAAAA");
    EXPECT_EQ(s.agent_nonce, std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 12));
    EXPECT_EQ(s.agent_identifier, "IIIIIIIIIIIIIIII");
  }
}

TEST(DeploymentSettingsTest, SkipsAByteOrderMark) {
  auto parsed = parse_deployment_settings(
      "\xEF\xBB\xBF" + settings_text("VVVVVVVVVVVVVVVV", "AAAAAAAAAAAAAAAA",
                                      "000102030405060708090a0b", "IIIIIIIIIIIIIIII"),
      kPath);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->vexo_secret, "VVVVVVVVVVVVVVVV");
}

// PROXY names the vault's proxy exactly: a scheme libcurl speaks to it in
// (socks5h so that the proxy, not the desktop, resolves the vault's name),
// host and port, and nothing that would put a password in the file.
TEST(DeploymentSettingsTest, ProxyUrl) {
  auto url = parse_proxy_url("socks5h://[fd00::1]:1080/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[fd00::1]");
  EXPECT_EQ(url->port, 1080);
  EXPECT_EQ(url->text(), "socks5h://[fd00::1]:1080");
}

TEST(DeploymentSettingsTest, OptionalSettings) {
  const std::string keys = settings_text("VVVVVVVVVVVVVVVV", "AAAAAAAAAAAAAAAA",
                                         "000102030405060708090a0b", "IIIIIIIIIIIIIIII");
  const std::string bad_origins =
      "settings file /etc/vexo/site.conf: VAULT_ORIGINS must be a comma-separated list of "
      "scheme://host[:port]";
  const std::string bad_require =
      "settings file /etc/vexo/site.conf: REQUIRE_CERT_VERIFICATION must be yes or no";
  const std::string bad_proxy =
      "settings file /etc/vexo/site.conf: PROXY must be DIRECT or http://, https:// or "
      "socks5h:// with host:port and nothing more (no user name or password)";
  const std::string bad_ca = "settings file /etc/vexo/site.conf: CA_FILE must be an absolute path";
  using Origins = std::vector<Origin>;
  struct {
    std::string lines;
    std::optional<Origins> origins;
    bool require = false;
    std::string error;
    std::optional<std::string> proxy = std::nullopt;
    std::optional<std::string> ca_file = std::nullopt;
  } cases[] = {
      {"", std::nullopt, false, ""},
      {"VAULT_ORIGINS=https://vault.corp\n", Origins{{"https", "vault.corp", 443}}, false, ""},
      {"VAULT_ORIGINS = HTTPS://Vault.Corp:8443/ , http://127.0.0.1\nREQUIRE_CERT_VERIFICATION=yes\n",
       Origins{{"https", "vault.corp", 8443}, {"http", "127.0.0.1", 80}}, true, ""},
      {"VAULT_ORIGINS=https://[::1]:9443\nREQUIRE_CERT_VERIFICATION=no\n",
       Origins{{"https", "[::1]", 9443}}, false, ""},
      // The example file's placeholders, left in place, are refused.
      {"VAULT_ORIGINS=<scheme://host[:port], ...>\n", std::nullopt, false, bad_origins},
      {"REQUIRE_CERT_VERIFICATION=<yes or no>\n", std::nullopt, false, bad_require},
      {"VAULT_ORIGINS=\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=vault.corp\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=https://vault.corp,\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=https://vault.corp/api\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=https://user@vault.corp\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=https://vault.corp?x\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=ftp://vault.corp\n", std::nullopt, false, bad_origins},
      {"VAULT_ORIGINS=https://vault.corp:0\n", std::nullopt, false, bad_origins},
      {"REQUIRE_CERT_VERIFICATION=YES\n", std::nullopt, false, bad_require},
      // PROXY and CA_FILE: a proxy as host and port only (no password in
      // the file), and an absolute path.
      {"PROXY=DIRECT\n", std::nullopt, false, "", "DIRECT"},
      {"PROXY=http://proxy.corp:3128\nCA_FILE=/etc/vexo/corp-ca.pem\n", std::nullopt, false, "",
       "http://proxy.corp:3128", "/etc/vexo/corp-ca.pem"},
      {"PROXY = https://10.0.0.1:443/\n", std::nullopt, false, "", "https://10.0.0.1:443/"},
      {"PROXY=socks5h://[fd00::1]:1080\n", std::nullopt, false, "", "socks5h://[fd00::1]:1080"},
      {"PROXY=direct\n", std::nullopt, false, bad_proxy},
      {"PROXY=\n", std::nullopt, false, bad_proxy},
      {"PROXY=proxy.corp:3128\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://proxy.corp\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://proxy.corp:0\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://proxy.corp:65536\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://proxy.corp:3128/pac\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://user:Pw-secret@proxy.corp:3128\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://proxy.corp:3128?x\n", std::nullopt, false, bad_proxy},
      {"PROXY=socks5://proxy.corp:1080\n", std::nullopt, false, bad_proxy},
      {"PROXY=ftp://proxy.corp:21\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://:3128\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://[fd00::1:3128\n", std::nullopt, false, bad_proxy},
      {"PROXY=http://pro xy:3128\n", std::nullopt, false, bad_proxy},
      {"CA_FILE=corp-ca.pem\n", std::nullopt, false, bad_ca},
      {"CA_FILE=\n", std::nullopt, false, bad_ca},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto parsed = parse_deployment_settings(keys + c.lines, kPath);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      EXPECT_EQ(parsed.error().find("Pw-secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->vault_origins, c.origins);
    EXPECT_EQ(parsed->require_cert_verification, c.require);
    EXPECT_EQ(parsed->proxy, c.proxy);
    EXPECT_EQ(parsed->ca_file, c.ca_file);
  }
}

// Anyone who can write the file can swap the keys and the vault origins.
TEST(DeploymentSettingsTest, FileOthersCanWriteIsRefused) {
  const uid_t user = 1000;
  const std::string fix =
      ": make root its owner and let nobody else write it (chown root /etc/vexo/site.conf; "
      "chmod 0640 /etc/vexo/site.conf)";
  struct {
    uid_t owner;
    mode_t mode;
    std::string problem;
  } cases[] = {
      {0, 0640, ""},
      {0, 0600, ""},
      {0, 0644, ""},
      {user, 0600, ""},
      {0, 0660, "settings file /etc/vexo/site.conf can be written by other users" + fix},
      {0, 0602, "settings file /etc/vexo/site.conf can be written by other users" + fix},
      {user, 0620, "settings file /etc/vexo/site.conf can be written by other users" + fix},
      {1001, 0600, "settings file /etc/vexo/site.conf belongs to another user (uid 1001)" + fix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    EXPECT_EQ(settings_file_ownership_problem(kPath, c.owner, S_IFREG | c.mode, user), c.problem);
  }
}

TEST(DeploymentSettingsTest, KeyMayHoldEqualsAndSpaces) {
  auto parsed =
      parse_deployment_settings(settings_text("a=b c=d e=f g=hh", "AAAAAAAAAAAAAAAA",
                                              "000102030405060708090a0b", "IIIIIIIIIIIIIIII"),
                                kPath);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->vexo_secret, "a=b c=d e=f g=hh");
}

// Each message names the file and the setting, and never the value.
TEST(DeploymentSettingsTest, RejectsInvalidFilesWithoutShowingValues) {
  const std::string good_v = "VVVVVVVVVVVVVVVV", good_a = "AAAAAAAAAAAAAAAA",
                    good_n = "000102030405060708090a0b", good_i = "IIIIIIIIIIIIIIII";
  struct {
    std::string text;
    std::string secret_value;  // must not appear in the message
    std::string message;
  } cases[] = {
      {"AGENT_SECRET=" + good_a + "\nAGENT_NONCE=" + good_n + "\nAGENT_IDENTIFIER=" + good_i, "",
       "settings file /etc/vexo/site.conf: VEXO_SECRET is missing"},
      {settings_text("short-secret-15", good_a, good_n, good_i), "short-secret-15",
       "settings file /etc/vexo/site.conf: VEXO_SECRET must be 16 ASCII characters"},
      {settings_text(good_v, "long-secret-17chr", good_n, good_i), "long-secret-17chr",
       "settings file /etc/vexo/site.conf: AGENT_SECRET must be 16 ASCII characters"},
      // 16 bytes, but not 16 ASCII characters.
      {settings_text(good_v, good_a, good_n, "identifier-\xc3\xa9xyz"), "identifier-",
       "settings file /etc/vexo/site.conf: AGENT_IDENTIFIER must be 16 ASCII characters"},
      {settings_text(good_v, "tab\tin-secret-16", good_n, good_i), "in-secret",
       "settings file /etc/vexo/site.conf: AGENT_SECRET must be 16 ASCII characters"},
      {"VEXO_SECRET=" + good_v + "\nAGENT_SECRET=" + good_a + "\nAGENT_IDENTIFIER=" + good_i, "",
       "settings file /etc/vexo/site.conf: AGENT_NONCE is missing"},
      {settings_text(good_v, good_a, "0102030405060708090a0b", good_i), "0102030405060708090a0b",
       "settings file /etc/vexo/site.conf: AGENT_NONCE must be 24 hexadecimal digits"},
      {settings_text(good_v, good_a, "zz0102030405060708090a0b", good_i), "zz01020304",
       "settings file /etc/vexo/site.conf: AGENT_NONCE must be 24 hexadecimal digits"},
      {"# keys\n\nVEXO_SECRET " + good_v + "\n", good_v,
       "settings file /etc/vexo/site.conf: line 3 is not NAME=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse_deployment_settings(c.text, kPath);
    ASSERT_FALSE(parsed);
    const auto& message = parsed.error();
    EXPECT_EQ(message, c.message);
    if (!c.secret_value.empty()) {
      EXPECT_EQ(message.find(c.secret_value), std::string::npos);
    }
  }
}

// A line the launcher does not understand is refused, naming the line: a
// misspelled or repeated policy setting must not leave the policy off or
// pick one of two values. A name is shown only when it is a plain name.
TEST(DeploymentSettingsTest, RefusesUnknownRepeatedAndMalformedLines) {
  const std::string keys = settings_text("VVVVVVVVVVVVVVVV", "AAAAAAAAAAAAAAAA",
                                         "000102030405060708090a0b", "IIIIIIIIIIIIIIII");
  const std::string at = "settings file /etc/vexo/site.conf: line 5";
  const std::string list =
      " (the settings are VEXO_SECRET, AGENT_SECRET, AGENT_NONCE, AGENT_IDENTIFIER, "
      "VAULT_ORIGINS, REQUIRE_CERT_VERIFICATION, PROXY, CA_FILE)";
  struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"vault_origins=https://v", at + " sets vault_origins, which is not a setting" + list},
      {"VAULT_ORIGIN=https://v", at + " sets VAULT_ORIGIN, which is not a setting" + list},
      {"export VAULT_ORIGINS=https://v", at + " does not start with a setting name" + list},
      {std::string("VAULT_\0ORIGINS=https://v", 24), at + " does not start with a setting name" + list},
      {"VAULT-ORIGINS=https://v", at + " does not start with a setting name" + list},
      {"=https://v", at + " does not start with a setting name" + list},
      {"VAULT_ORIGINS https://v", at + " is not NAME=value"},
      {"[settings]", at + " is not NAME=value"},
      {"VEXO_SECRET=WWWWWWWWWWWWWWWW", at + " sets VEXO_SECRET again (first set on line 1)"},
      {"AGENT_NONCE = 000102030405060708090a0b", at + " sets AGENT_NONCE again (first set on line 3)"},
      {"REQUIRE_CERT_VERIFICATION=yes\nVAULT_ORIGINS=https://w\nVAULT_ORIGINS=https://v",
       "settings file /etc/vexo/site.conf: line 7 sets VAULT_ORIGINS again (first set on line 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    auto parsed = parse_deployment_settings(keys + c.line + "\n", kPath);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
    EXPECT_EQ(parsed.error().find("WWWW"), std::string::npos);
  }
  // Every setting there is, each once, with comments: accepted.
  auto parsed = parse_deployment_settings(
      keys + "  # policy\nVAULT_ORIGINS=https://v\n\t REQUIRE_CERT_VERIFICATION = yes\n", kPath);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->require_cert_verification);
}

TEST(DeploymentSettingsTest, PathComesFromTheEnvironment) {
  {
    fakes::ScopedEnv unset("GATEHOP_SETTINGS", std::nullopt);
    EXPECT_EQ(deployment_settings_path(), "/etc/vexo/gatehop.conf");
  }
  {
    fakes::ScopedEnv empty("GATEHOP_SETTINGS", "");
    EXPECT_EQ(deployment_settings_path(), "/etc/vexo/gatehop.conf");
  }
  fakes::ScopedEnv set("GATEHOP_SETTINGS", "/srv/keys.conf");
  EXPECT_EQ(deployment_settings_path(), "/srv/keys.conf");
}

TEST(DeploymentSettingsTest, LoadsTheFileNamedByTheEnvironment) {
  const DeploymentSettings& s = deployment_settings();
  EXPECT_EQ(s.vexo_secret, fakes::kTestLinkKey);
  EXPECT_EQ(s.agent_secret, fakes::kTestAgentKey);
  EXPECT_EQ(std::string(s.agent_nonce), fakes::test_nonce());
  EXPECT_EQ(s.agent_identifier, fakes::kTestAgentIdentifier);
}

}  // namespace
}  // namespace gatehop
