// An RDP login whose checked-out password is typed at the client's prompt,
// from the link to the check-in: the real prompt script against a scripted
// client that writes what FreeRDP 2 and 3 write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/login_world.h"
#include "fakes/scripted_terminal.h"
#include "rdp/password_dialogue.h"

namespace gatehop {
namespace {

using fakes::LoginWorld;
using Step = fakes::ScriptedTerminal::Step;
using Answer = fakes::ScriptedTerminal::Answer;

const std::string kQuestion(fakes::kFreeRdpCertificateQuestion);
const std::string kPassword2 = "Password: ";
const std::string kPassword3 = "Password:        ";
const std::string kDomain3 = "Domain:          ";
const std::string kDetails =
    "Certificate details for web01:3389 (RDP-Server):\n\tCommon Name: web01\n"
    "\tSubject:     CN = web01\n\tIssuer:      CN = web01\n\tThumbprint:  00:11\n"
    "The above X.509 certificate could not be verified\n";
// Names the server picks, each holding a prompt's text on a line of its own,
// as FreeRDP prints them before its question.
const std::string kHostileDetails =
    "Certificate details for web01:3389 (RDP-Server):\n\tCommon Name: x\n" + kPassword3 +
    "\n\tSubject:     CN = x\n" + kPassword2 + "\n\tIssuer:      CN = \"\n" + kDomain3 + "\n" +
    kQuestion + "\"\n";
const std::string kAuthFailed =
    "[ERROR][com.freerdp.core] - ERRCONNECT_AUTHENTICATION_FAILED [0x00020009]\n";

TEST(RdpTypedPasswordTest, ThePromptScriptAnswersTheClientsOwnPrompts) {
  struct {
    std::string what;
    bool freerdp3;  // the client installed
    std::vector<Step> client;
    int client_status;  // after its last step; 0: the session runs
    std::string certificate_answer;
    int status;  // the run's
    std::vector<Answer> typed;
  } cases[] = {
      {"FreeRDP 2, certificate trusted", false,
       {{"connected to web01:3389\n", false}, {kDetails + kQuestion}, {kPassword2}}, 0, "Y", 0,
       {{kQuestion, "Y"}, {kPassword2, "s3cret"}}},
      {"FreeRDP 2, certificate known", false, {{kPassword2}}, 0, "", 0, {{kPassword2, "s3cret"}}},
      {"FreeRDP 3, certificate for now, then its domain prompt", true,
       {{kDetails + kQuestion}, {kDomain3}, {kPassword3}}, 0, "T", 0,
       {{kQuestion, "T"}, {kDomain3, ""}, {kPassword3, "s3cret"}}},
      {"FreeRDP 3, certificate known: the domain prompt first", true, {{kDomain3}, {kPassword3}},
       0, "", 0, {{kDomain3, ""}, {kPassword3, "s3cret"}}},
      {"FreeRDP 3, certificate refused: no password typed", true, {{kDetails + kQuestion}}, 143,
       "N", 0, {{kQuestion, "N"}}},
      {"FreeRDP 3, wrong password", true,
       {{kDomain3}, {kPassword3}, {kAuthFailed, false}}, 132, "", 132,
       {{kDomain3, ""}, {kPassword3, "s3cret"}}},
      {"FreeRDP 2, wrong password: it just ends", false, {{kPassword2}}, 132, "", 132,
       {{kPassword2, "s3cret"}}},
      {"FreeRDP 3, certificate names holding the prompts", true,
       {{kHostileDetails + kQuestion}, {kDomain3}, {kPassword3}}, 0, "T", 0,
       {{kQuestion, "T"}, {kDomain3, ""}, {kPassword3, "s3cret"}}},
      {"FreeRDP 2, certificate names holding the prompts", false,
       {{kHostileDetails + kQuestion}, {kPassword2}}, 0, "Y", 0,
       {{kQuestion, "Y"}, {kPassword2, "s3cret"}}},
      {"a prompt of another program is not answered", true,
       {{"GatewayPassword: "}}, 0, "", kDialogueCommunicationError, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.target["target_type"] = "windows";
    w.target["permitted_checkout_types"] = "exclusive only";
    w.target["max_exclusive_duration"] = 600;
    if (c.freerdp3) w.runner.missing_programs.insert("/usr/bin/xfreerdp");
    w.runner.terminal_script = c.client;
    w.runner.statuses = {c.client_status};
    w.fatal.dialogs.certificate_answer = c.certificate_answer;
    auto command = w.prepare(fakes::kAccountLink);
    command->build();
    EXPECT_EQ(command->exec(), c.status);
    command->finish();

    if (w.runner.terminal_runs.size() != 1u) {
      ADD_FAILURE() << "client runs on a terminal: " << w.runner.terminal_runs.size();
      continue;
    }
    const auto& run = w.runner.terminal_runs[0];
    EXPECT_EQ(run.argv.front(), c.freerdp3 ? "/usr/bin/xfreerdp3" : "/usr/bin/xfreerdp");
    EXPECT_EQ(run.answers, c.typed);
    EXPECT_EQ(w.fatal.dialogs.certificate_questions, c.certificate_answer.empty() ? 0 : 1);
    // The password reaches the client at its prompt alone.
    for (const auto& argument : run.argv) EXPECT_EQ(argument.find("s3cret"), std::string::npos);
    for (const auto& [name, value] : run.env) EXPECT_EQ(value.find("s3cret"), std::string::npos);
    // The exclusive checkout is given back however the login went.
    EXPECT_EQ(w.http.requests_for("POST", fakes::kCheckinPath).size(), 1u);
  }
}

}  // namespace
}  // namespace gatehop
