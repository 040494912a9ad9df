// The support log of whole runs: the login command driven through the
// recording seams, as the entry point drives it.
#include "support/support_log.h"

#include <gtest/gtest.h>

#include "app/login_process.h"
#include "fakes/login_world.h"
#include "support/log_file.h"

namespace gatehop {
namespace {

using fakes::LoginWorld;

constexpr const char* kToken = "Tok-0123456789";

struct LoggedRun {
  LoginWorld w;
  SupportLog log{1};
  RecordingHttpClient http{w.http, log.record()};
  RecordingProcessRunner processes{w.runner, log.record()};

  // Runs the link to its end and returns the block.
  std::string run(const std::string& link) {
    w.serve();
    LinuxCommand command(http, processes, w.fatal.dialogs);
    command.set_args_encrypted(link);
    login_process(command);
    command.release();
    log.note_command(command);
    log.end(0, "finished");
    return format_run_record(log.record());
  }
};

void expect_lines(const std::string& block, const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
}

TEST(SupportLogTest, AnSshRunWithTwoCredentials) {
  LoggedRun r;
  r.w.target["permitted_checkout_types"] = "exclusive only";
  r.w.target["max_exclusive_duration"] = 60;
  r.w.checkout = {{"result", {{"private_key", "KEY-MATERIAL-0123"}, {"password", "Pw-0123456789"}}}};
  r.w.runner.statuses = {255, 0};
  // A vault URL with a user and password: only the origin goes into the log.
  r.w.http = fakes::FakeHttp("http://user:pw@vault");
  std::string block = r.run(std::string("vexo://token=") + kToken +
                            "+keystow_url=http://user:pw@vault+account_id=7+transparent_credential=true");
  expect_lines(block, {
      " gatehop_linux " GATEHOP_VERSION ", pid ",
      "  vault: http://vault:80\n",
      "  account: 7\n",
      "  target: 42\n",
      "  call: GET /api/whoami -> 200 in ",
      "  call: GET /api/accounts/7 -> 200 in ",
      "  call: GET /api/targets/42 -> 200 in ",
      "  call: GET /api/vexo_settings -> 200 in ",
      "  call: POST /api/jobs/LoginCheckoutCredentials -> 200 in ",
      "  helper: ssh-add -t 10 - -> done\n",
      "  client: ssh root@web01 -o PasswordAuthentication=no -> exit 255\n",
      "  client: /usr/bin/sshpass -e ssh root@web01 -o "
      "PreferredAuthentications=password,keyboard-interactive -> exit 0\n",
      "  call: POST /api/jobs/CheckinCredentials -> 200 in ",
      "  check-in: done (200)\n",
      "  status: 0 (finished)\n\n",
  });
  for (const char* secret : {kToken, "KEY-MATERIAL", "Pw-0123456789", "user:pw", "GATEHOP-TEST"}) {
    EXPECT_EQ(block.find(secret), std::string::npos) << secret;
  }
}

TEST(SupportLogTest, TheGatewayLoginIsMasked) {
  LoggedRun r;
  r.w.settings = {{"USE_BRELT", "yes"}, {"SSH_THROUGH_GATEWAY", "gw.example"},
                  {"SSH_GATEWAY_AUTH_ENABLED", true}, {"USE_TOKEN", true}};
  std::string block =
      r.run(std::string("vexo://token=") + kToken + "+keystow_url=http://vault+account_id=7");
  // The token login is in ssh's private configuration, named by -F.
  expect_lines(block, {"  client: ssh -F ", " gw.example -> exit 0\n", "  check-in: none\n"});
  EXPECT_EQ(block.find(kToken), std::string::npos);
  const auto& argv = r.w.runner.runs.at(0).argv;
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv.at(1), "-F");
  EXPECT_EQ(argv.at(3), "gw.example");
}

TEST(SupportLogTest, AClientOnATerminalIsNotedByTheSeam) {
  struct Dialogue : TerminalDialogue {
    int drive(Terminal&) override { return 132; }
  } dialogue;
  fakes::FakeProcessRunner inner;
  SupportLog log(1);
  RecordingProcessRunner processes(inner, log.record());
  log.record().add_secret(kToken);
  const std::vector<std::string> argv = {"/usr/bin/xfreerdp", std::string("/u:token~") + kToken + "%root"};
  EXPECT_EQ(processes.run_on_terminal(argv, {}, dialogue), 132);
  ASSERT_EQ(log.record().runs.size(), 1u);
  EXPECT_EQ(log.record().runs[0].argv[1], "/u:token~***%root");
  EXPECT_EQ(log.record().runs[0].result, "exit 132, password typed at its prompt");
}

TEST(SupportLogTest, WritesOneBlockIntoTheStateFolder) {
  fakes::TempDir state;
  fakes::ScopedEnv xdg("XDG_STATE_HOME", state.str());
  SupportLog log(0);
  log.end(1, "fatal error: invalid argument");
  log.write();
  log.write();
  std::string text = fakes::read_file(state.path() / "vexo" / kLogFileName);
  EXPECT_NE(text.find(", 0 arguments\n  vault: -\n  account: -\n  target: -\n  check-in: none\n"
                      "  status: 1 (fatal error: invalid argument)\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("gatehop_linux", text.find("gatehop_linux") + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace gatehop
