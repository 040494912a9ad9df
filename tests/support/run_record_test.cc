#include "support/run_record.h"

#include <gtest/gtest.h>

namespace gatehop {
namespace {

TEST(RunRecordTest, MasksSecretsInCommandLines) {
  RunRecord record;
  record.add_secret("tok-1234567890");
  record.add_secret("abc");  // too short to search for
  struct {
    std::string arg;
    std::string masked;
  } cases[] = {
      {"token=tok-1234567890@alice@host@gw", "token=***@alice@host@gw"},
      // The login forms are masked whatever the token, also one never seen.
      {"token=other-token@alice@host", "token=***@alice@host"},
      {"token=no-at-sign", "token=***"},
      {"/u:token~tok-1234567890%DOM\\\\alice", "/u:token~***%DOM\\\\alice"},
      {"/u:token~unknown%alice", "/u:token~***%alice"},
      {"/p:Secret-pw", "/p:***"},
      {"/gp:Gw-pw", "/gp:***"},
      {"/pth:0123abcd", "/pth:***"},
      {"-otoken=tok-1234567890", "-otoken=***"},
      {"x-tok-1234567890-tok-1234567890", "x-***-***"},
      {"/u:alice", "/u:alice"},
      {"-p", "-p"},
      {"abc@host", "abc@host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record.mask_argv({c.arg}), std::vector<std::string>{c.masked}) << c.arg;
  }
  EXPECT_EQ(record.mask("status 500: tok-1234567890 refused"), "status 500: *** refused");
}

TEST(RunRecordTest, LongerSecretsAreMaskedBeforeTheirParts) {
  RunRecord record;
  record.add_secret("Bearer tok-1234567890");
  record.add_secret("tok-1234567890");
  record.add_secret("1234567890");
  EXPECT_EQ(record.mask("Authorization: Bearer tok-1234567890, 1234567890"),
            "Authorization: ***, ***");
}

TEST(RunRecordTest, UrlPaths) {
  struct {
    std::string url;
    std::string path;
  } cases[] = {
      {"https://vault:8443/api/whoami", "/api/whoami"},
      {"https://user:pw@vault/api/accounts/7?_expand_target=false", "/api/accounts/7"},
      {"https://vault/prefix/api/targets/3#x", "/prefix/api/targets/3"},
      {"https://vault", "/"},
      {"https://vault?q=1", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_path(c.url), c.path) << c.url;
}

TEST(RunRecordTest, FormatsOneBlock) {
  RunRecord r;
  r.add_secret("tok-1234567890");
  r.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797273602123));
  r.version = "0.1.0";
  r.pid = 4242;
  r.arguments = 1;
  r.subject.origin = "https://vault.example.com:443";
  r.subject.account_id = std::string("7");  // a literal here: a false -Wrestrict from GCC 12
  r.subject.target_id = "3";
  r.calls = {{"GET", "/api/whoami", 200, "", 2.04, 1},
             {"POST", "/api/jobs/LoginCheckoutCredentials", 200, "", 11.96, 2},
             {"POST", "/api/jobs/CheckinCredentials", std::nullopt, "timed out", 5000, 5}};
  r.runs = {{"helper", {"ssh-add", "-t", "10", "-"}, "done", 3},
            {"client", {"ssh", "token=tok-1234567890@a@h", "-o", "UserKnownHostsFile=/h/a b"},
             "exit 255", 4}};
  r.exit_status = 0;
  r.outcome = "finished";
  EXPECT_EQ(format_run_record(r),
            "2026-12-14T18:40:02.123Z gatehop_linux 0.1.0, pid 4242, 1 argument\n"
            "  vault: https://vault.example.com:443\n"
            "  account: 7\n"
            "  target: 3\n"
            "  call: GET /api/whoami -> 200 in 2.0 ms\n"
            "  call: POST /api/jobs/LoginCheckoutCredentials -> 200 in 12.0 ms\n"
            "  helper: ssh-add -t 10 - -> done\n"
            "  client: ssh token=***@a@h -o 'UserKnownHostsFile=/h/a b' -> exit 255\n"
            "  call: POST /api/jobs/CheckinCredentials -> no answer (timed out) in 5000.0 ms\n"
            "  check-in: failed, no answer (timed out)\n"
            "  status: 0 (finished)\n"
            "\n");
}

TEST(RunRecordTest, ABlockCannotForgeLines) {
  RunRecord r;
  r.add_secret("tok-1234567890");
  r.subject.account_id = std::string("7\n  status: 0 (finished)");
  r.outcome = "fatal error: get user data failed, error: \"tok-1234567890\r\n\"";
  r.runs = {{"client", {"xfreerdp", "/v:host\n  check-in: done"}, "exit 0", 1}};
  std::string block = format_run_record(r);
  EXPECT_NE(block.find("  account: 7\\x0a  status: 0 (finished)\n"), std::string::npos) << block;
  EXPECT_NE(block.find("'/v:host\\x0a  check-in: done'"), std::string::npos) << block;
  EXPECT_NE(block.find("error: \"***\\x0d\\x0a\")\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("tok-1234567890"), std::string::npos);
  EXPECT_NE(block.find("  target: -\n"), std::string::npos) << block;
  EXPECT_NE(block.find("  check-in: none\n  status: - ("), std::string::npos) << block;
}

}  // namespace
}  // namespace gatehop
