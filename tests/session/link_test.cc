#include "session/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/failure.h"
#include "base/link_values.h"
#include "config/deployment_settings.h"
#include "fakes/fatal.h"
#include "fakes/test_keys.h"

namespace gatehop {

// LaunchParams as a test expects them: its token is a move-only Secret.
struct ExpectedParams {
  std::string keystow_url;
  std::string token;
  std::optional<std::string> account_id;
  std::optional<std::string> target_id;
  bool transparent_credential = false;
  bool need_cert_verification = true;
};

bool operator==(const LaunchParams& a, const ExpectedParams& b) {
  return a.keystow_url == b.keystow_url && a.token == b.token && a.account_id == b.account_id &&
         a.target_id == b.target_id && a.transparent_credential == b.transparent_credential &&
         a.need_cert_verification == b.need_cert_verification;
}

void PrintTo(const LaunchParams& p, std::ostream* os) {
  *os << "{url=" << p.keystow_url << " token=" << p.token.text()
      << " account=" << p.account_id.value_or("<absent>")
      << " target=" << p.target_id.value_or("<absent>")
      << " transparent=" << p.transparent_credential << " verify=" << p.need_cert_verification
      << "}";
}

namespace {

using fakes::encrypted_payload;
using fakes::fatal_message_of;
using fakes::ScopedRecordingDialogs;

using namespace std::string_literals;

constexpr auto kAbsent = std::nullopt;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(ParseArgsTest, AcceptedLinks) {
  const std::string enc = encrypted_payload("token=E+keystow_url=vault.example+account_id=7");
  struct {
    std::string link;
    ExpectedParams expected;
  } cases[] = {
      {"vexo://token=T+keystow_url=vault.example+account_id=7",
       {"https://vault.example", "T", "7", kAbsent, false, true}},
      // Only one trailing "/" goes.
      {"vexo://token=T+keystow_url=v+account_id=7/", {"https://v", "T", "7", kAbsent, false, true}},
      // Text before the marker is ignored; a second marker ends the payload.
      {"open vexo://token=T+keystow_url=v+target_id=9vexo://account_id=1",
       {"https://v", "T", kAbsent, "9", false, true}},
      // Scheme rules: a scheme starting "http" is kept, a host merely
      // beginning with those letters gets none.
      {"vexo://token=T+keystow_url=http://v+account_id=7",
       {"http://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=https://v+account_id=7",
       {"https://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=httpbin.local+account_id=7",
       {"httpbin.local", "T", "7", kAbsent, false, true}},
      // Schemes are case-insensitive; the launcher writes them in lower case.
      {"vexo://token=T+keystow_url=HTTP://V.example:8080/x+account_id=7",
       {"http://V.example:8080/x", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=Https://v+account_id=7",
       {"https://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=HTTPbin.local+account_id=7",
       {"HTTPbin.local", "T", "7", kAbsent, false, true}},
      // Port rules: the URL is text, cut at its last ":" when it has more
      // than one.
      {"vexo://token=T+keystow_url=https://v:8443+keystow_port=9443+account_id=7",
       {"https://v:9443", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=v+keystow_port=9443+account_id=7",
       {"https://v:9443", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=https://v:8443/base+keystow_port=1+account_id=7",
       {"https://v:1", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=https://v/base+keystow_port=1+account_id=7",
       {"https://v/base:1", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=https://v:8443+keystow_port=+account_id=7",
       {"https://v:8443", "T", "7", kAbsent, false, true}},
      // An IPv6 address's colons are inside its brackets: the port goes after them.
      {"vexo://token=T+keystow_url=https://[::1]+keystow_port=9443+account_id=7",
       {"https://[::1]:9443", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=https://[fe80::1:2]:8443+keystow_port=9443+account_id=7",
       {"https://[fe80::1:2]:9443", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=[2001:db8::5]+keystow_port=9443+account_id=7",
       {"https://[2001:db8::5]:9443", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=HTTP://[::1]:80/base+keystow_port=8080+account_id=7",
       {"http://[::1]:8080", "T", "7", kAbsent, false, true}},
      // Spaces around names and values; "++" in plain text is an empty item;
      // a later item replaces an earlier one; unknown names are ignored.
      {"vexo:// token = T + keystow_url =\tv+ account_id = 7 ",
       {"https://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=T++keystow_url=v+account_id=7", {"https://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=A+keystow_url=v+token=B+account_id=7+colour=blue",
       {"https://v", "B", "7", kAbsent, false, true}},
      // An empty account id is present.
      {"vexo://token=T+keystow_url=v+account_id=", {"https://v", "T", "", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=v+account_id=+target_id=5+transparent_credential=true",
       {"https://v", "T", "", "5", true, true}},
      // Only "true" means true; a target-only login without transparent
      // credentials is fine.
      {"vexo://token=T+keystow_url=v+target_id=9+transparent_credential=True",
       {"https://v", "T", kAbsent, "9", false, true}},
      {"vexo://token=T+keystow_url=v+account_id=7+target_id=9+transparent_credential=true",
       {"https://v", "T", "7", "9", true, true}},
      {"vexo://token=T+keystow_url=v+account_id=7+verify_cert=0",
       {"https://v", "T", "7", kAbsent, false, false}},
      {"vexo://token=T+keystow_url=v+account_id=7+verify_cert=-00",
       {"https://v", "T", "7", kAbsent, false, false}},
      {"vexo://token=T+keystow_url=v+account_id=7+verify_cert=2",
       {"https://v", "T", "7", kAbsent, false, true}},
      {"vexo://token=T+keystow_url=v+account_id=7+verify_cert=-1",
       {"https://v", "T", "7", kAbsent, false, true}},
      // Encrypted payloads, in either letter case, with a trailing "/".
      {"vexo://" + enc, {"https://vault.example", "E", "7", kAbsent, false, true}},
      {"vexo://" + upper(enc) + "/", {"https://vault.example", "E", "7", kAbsent, false, true}},
      // In decrypted text "++" ends the parameters: what follows would fail.
      {"vexo://" + encrypted_payload("token=E+keystow_url=v+target_id=3++junk=a=b"),
       {"https://v", "E", kAbsent, "3", false, true}},
  };
  ScopedRecordingDialogs guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(parse_args(c.link), c.expected);
  }
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

TEST(ParseArgsTest, MissingParametersAreFatalInOrder) {
  struct {
    std::string link;
    std::string message;
  } cases[] = {
      // Nothing after the marker: an empty payload decrypts to empty text.
      {"vexo:///", "token missing"},
      {"vexo://colour=blue+x=y", "token missing"},
      {"vexo://token=+keystow_url=v+account_id=7", "token missing"},
      {"vexo://token=T+account_id=7", "keystow url missing"},
      {"vexo://token=T+keystow_url=+account_id=7", "keystow url missing"},
      {"vexo://token=T+keystow_url=v", "At least one of account id or target_id has to be present"},
      // A bad verify_cert is only looked at after the fatal checks.
      {"vexo://token=T+keystow_url=v+verify_cert=x",
       "At least one of account id or target_id has to be present"},
      {"vexo://token=T+keystow_url=v+target_id=9+transparent_credential=true",
       "Target login requires direct authentication"},
      {"vexo://" + encrypted_payload("token=T++keystow_url=v+account_id=7"), "keystow url missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ScopedRecordingDialogs guard;
    EXPECT_EQ(fatal_message_of([&] { parse_args(c.link); }), c.message);
    // The entry point shows the box; decoding shows none.
    EXPECT_TRUE(guard.dialogs.boxes.empty());
  }
}

TEST(ParseArgsTest, MalformedLinksRaiseFailure) {
  struct {
    std::string what;
    std::string link;
  } cases[] = {
      {"empty", ""},
      {"marker only: its own last '/' goes first", "vexo://"},
      {"marker in capitals", "VEXO://token=T+keystow_url=v+account_id=7"},
      {"no marker", "vexo:/token=T+keystow_url=v+account_id=7"},
      {"single plain item is taken for hex", "vexo://token=T"},
      {"odd-length hex", "vexo://abc"},
      {"non-hex digit", "vexo://0g"},
      {"item without '='", "vexo://token=T+keystow_url=v+account_id=7+junk"},
      {"item with two '='", "vexo://token=T+keystow_url=v+account_id=7+a=b=c"},
      {"item of spaces", "vexo://token=T+   +keystow_url=v+account_id=7"},
      {"malformed beats missing parameters", "vexo://junk+more"},
      {"empty verify_cert", "vexo://token=T+keystow_url=v+account_id=7+verify_cert="},
      {"verify_cert words", "vexo://token=T+keystow_url=v+account_id=7+verify_cert=yes"},
      {"verify_cert sign only", "vexo://token=T+keystow_url=v+account_id=7+verify_cert=-"},
      {"verify_cert decimal point", "vexo://token=T+keystow_url=v+account_id=7+verify_cert=1.0"},
      {"decrypts to invalid UTF-8", "vexo://" + encrypted_payload("token=T\xc0\xaf")},
      // The whole decrypted text must be UTF-8, also what "++" cuts off.
      {"invalid UTF-8 after '++'",
       "vexo://" + encrypted_payload("token=T+keystow_url=v+account_id=7++\xff")},
  };
  ScopedRecordingDialogs guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_args(c.link);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
      // The text is printed on the console: it never quotes the link.
      EXPECT_EQ(std::string(e.what()).find("token=T"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

// What a hostile page could put in a link to reshape the vault requests. Each
// is refused before any request, naming the parameter and never the value.
TEST(ParseArgsTest, HostileValuesRaiseFailureNamingTheParameter) {
  const std::string base = "vexo://token=T+keystow_url=https://v+";
  struct Row {
    std::string link;
    std::string message;
  };
  const std::vector<Row> rows = {
      // Header injection through the token: CR/LF inside the value (the
      // value's own ends are trimmed, so the break sits inside it).
      {"vexo://token=tok1\r\nContent-Length: 44\r\n\r\nGET /admin x+keystow_url=v+account_id=7",
       "invalid link: parameter token holds a control character or a non-ASCII byte"},
      {base + "account_id=7+token=a\x01" "b",
       "invalid link: parameter token holds a control character or a non-ASCII byte"},
      {base + "account_id=7+token=a\x7f",
       "invalid link: parameter token holds a control character or a non-ASCII byte"},
      {base + "account_id=7+token=caf\xc3\xa9",
       "invalid link: parameter token holds a control character or a non-ASCII byte"},
      {"vexo://token=T+keystow_url=https://v\x00.evil+account_id=7"s,
       "invalid link: parameter keystow_url holds a control character or a non-ASCII byte"},
      {base + "account_id=\xc3\xa9" "7",
       "invalid link: parameter account_id holds a control character or a non-ASCII byte"},
      // Unknown parameters are ignored, but not when they carry a line break.
      {base + "account_id=7+colour=a\nb", "invalid link: a parameter value holds a control character"},
      {base + "account_id=7+col\tour=a", "invalid link: a parameter name holds a control character or a non-ASCII byte"},
      // The port is a number; anything else could name another host.
      {base + "account_id=7+keystow_port=1@127.0.0.1:8443",
       "invalid link: keystow_port must be a number from 1 to 65535"},
      {base + "account_id=7+keystow_port=0", "invalid link: keystow_port must be a number from 1 to 65535"},
      {base + "account_id=7+keystow_port=65536", "invalid link: keystow_port must be a number from 1 to 65535"},
      {base + "account_id=7+keystow_port=-443", "invalid link: keystow_port must be a number from 1 to 65535"},
      // Ids go into URL paths.
      {base + "account_id=../../jobs/CheckinCredentials?", "invalid link: account_id is not a plain id"},
      {base + "account_id=7/x", "invalid link: account_id is not a plain id"},
      {base + "account_id=7//", "invalid link: account_id is not a plain id"},
      {base + "target_id=3%2f..", "invalid link: target_id is not a plain id"},
      {base + "target_id=3#x", "invalid link: target_id is not a plain id"},
      {base + "account_id=7+target_id=3 4", "invalid link: target_id is not a plain id"},
  };
  ScopedRecordingDialogs guard;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.link));
    try {
      parse_args(row.link);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
  EXPECT_TRUE(guard.dialogs.boxes.empty());
}

TEST(ParseArgsTest, PortBoundariesAndPlainIdsPass) {
  ScopedRecordingDialogs guard;
  EXPECT_EQ(parse_args("vexo://token=T+keystow_url=v+keystow_port=65535+account_id=a-7_B.c").keystow_url,
            "https://v:65535");
  EXPECT_EQ(parse_args("vexo://token=T+keystow_url=v+keystow_port=00001+target_id=-3").keystow_url,
            "https://v:00001");
}

TEST(LinkValuesTest, PlainIds) {
  struct {
    std::string id;
    bool plain;
  } cases[] = {
      {"7", true},        {"a1b2-c3d4_e5.f6", true}, {"-5", true}, {"a.b", true},
      {"", false},        {".", false},              {"..", false}, {"a..b", false},
      {"a/b", false},     {"a\\b", false},          {"a?b", false}, {"a#b", false},
      {"a%2e", false},    {"a b", false},            {"a\tb", false}, {"a\x7f", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    EXPECT_EQ(is_plain_id(c.id), c.plain);
  }
}

TEST(VaultPolicyTest, OriginsAndVerification) {
  DeploymentSettings none;
  DeploymentSettings origins;
  origins.vault_origins = {{"https", "vault.corp", 443}, {"http", "127.0.0.1", 8080}};
  DeploymentSettings verify;
  verify.require_cert_verification = true;
  const std::string refused_origin = "the link names the vault ";
  struct {
    const DeploymentSettings* settings;
    std::string url;
    bool verify_cert;
    std::optional<std::string> refusal;
  } cases[] = {
      // No settings file, or one without either setting: as before.
      {nullptr, "https://evil.example", false, std::nullopt},
      {&none, "https://evil.example", false, std::nullopt},
      // The default port is filled in before comparing; host case does not matter.
      {&origins, "https://vault.corp", true, std::nullopt},
      {&origins, "https://VAULT.corp:443/base/", true, std::nullopt},
      {&origins, "http://127.0.0.1:8080", true, std::nullopt},
      {&origins, "https://vault.corp:8443", true,
       refused_origin + "https://vault.corp:8443, which is not one of the VAULT_ORIGINS of this installation"},
      {&origins, "http://vault.corp", true,
       refused_origin + "http://vault.corp:80, which is not one of the VAULT_ORIGINS of this installation"},
      {&origins, "https://vault.corp.evil.example", true,
       refused_origin + "https://vault.corp.evil.example:443, which is not one of the VAULT_ORIGINS of this installation"},
      // What libcurl would connect to counts, not what the text starts with.
      {&origins, "https://vault.corp@evil.example", true,
       refused_origin + "https://evil.example:443, which is not one of the VAULT_ORIGINS of this installation"},
      {&origins, "httpbin.local", true,
       "the vault URL of the link cannot be read as scheme://host:port, and this installation only "
       "accepts the vaults listed in VAULT_ORIGINS"},
      {&verify, "https://evil.example", true, std::nullopt},
      {&verify, "https://[::1]:9443", true, std::nullopt},
      // No TLS, no certificate to verify: the tokens would travel in clear.
      {&verify, "http://vault.corp", true,
       "the link names the plain-HTTP vault http://vault.corp:80, which "
       "REQUIRE_CERT_VERIFICATION forbids on this installation"},
      {&verify, "HTTP://[::1]:8080/x", true,
       "the link names the plain-HTTP vault http://[::1]:8080, which "
       "REQUIRE_CERT_VERIFICATION forbids on this installation"},
      // libcurl would guess plain HTTP for a URL without a scheme.
      {&verify, "httpbin.local", true,
       "the vault URL of the link cannot be read as https://host:port, and "
       "REQUIRE_CERT_VERIFICATION on this installation accepts only HTTPS vaults"},
      {&verify, "https://evil.example", false,
       "the link turns certificate verification off, which REQUIRE_CERT_VERIFICATION forbids on "
       "this installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LaunchParams params;
    params.keystow_url = c.url;
    params.token = Secret(std::string_view("secret-token"));
    params.need_cert_verification = c.verify_cert;
    EXPECT_EQ(vault_policy_refusal(params, c.settings), c.refusal);
  }
}

TEST(DecryptArgsTest, PlainTextIsNeverDecryptedOrCut) {
  // Hexadecimal apart from its "+": still plain.
  EXPECT_EQ(decrypt_args("abcd+ef01"), "abcd+ef01");
  EXPECT_EQ(decrypt_args("token=T++rest=x"), "token=T++rest=x");
  EXPECT_EQ(decrypt_args(""), "");
}

TEST(DecryptArgsTest, DecryptsWithTheLinkKeyAndCutsAtDoublePlus) {
  EXPECT_EQ(decrypt_args(encrypted_payload("token=T+keystow_url=v")), "token=T+keystow_url=v");
  EXPECT_EQ(decrypt_args(encrypted_payload("token=T++padding")), "token=T");
  EXPECT_EQ(decrypt_args(encrypted_payload("++")), "");
  EXPECT_EQ(decrypt_args(encrypted_payload("un:\xc3\xa9t\xc3\xa9")), "un:\xc3\xa9t\xc3\xa9");
}

TEST(Utf8Test, StrictValidation) {
  struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},           // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"\xc0\xaf", false},          // overlong "/"
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xc3\x28", false},          // bad continuation
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace gatehop
