#include "rdp/password_dialogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/termination.h"
#include "fakes/fatal.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Short enough for a quick suite, long enough for a scripted client to start
// on a busy machine and to be seen quiet at each prompt (the settle time).
// A script that must outlast the wait after the password sleeps for 2 s
// after it read the password, so it ends after that wait's end even when the
// launcher's side stalls for more than a second on a loaded machine.
const DialogueTimeouts kQuick{milliseconds(2000), milliseconds(2000), milliseconds(700)};

const std::string kPassword = "pa ss'w\"ord\\1";
const std::string kQuestion = "Do you trust the above certificate? (Y/T/N) ";

// Dialogs whose certificate window answers `answer`; "" for a window that
// cannot be shown.
fakes::RecordingDialogs answering(const std::string& answer) {
  fakes::RecordingDialogs dialogs;
  dialogs.certificate_answer = answer;
  dialogs.certificate_window_fails = answer.empty();
  return dialogs;
}

// True once `pid` is neither running nor waiting to be reaped.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Runs the dialogue against the scripted client (fake_clients/fake_client.py),
// which reads its script from the environment: the dialogue must hand the
// launcher's environment on.
class PasswordDialogueTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // A copy, so that the test does not depend on the checkout's file modes.
    client_ = dir_ / "fake_client.py";
    fs::copy_file(fs::path(__FILE__).parent_path() / "fake_clients" / "fake_client.py", client_);
    fs::permissions(client_, fs::perms::owner_all);
    setenv("FAKE_CLIENT_LOG", (dir_ / "log").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("FAKE_CLIENT_LOG");
    unsetenv("FAKE_CLIENT_STEPS");
  }

  // Runs the dialogue with standard output captured into output_.
  int run(const std::string& steps, Dialogs& dialogs, std::vector<std::string> argv = {},
          const DialogueTimeouts& timeouts = kQuick, const Environment& extra_env = {},
          const std::string& domain = "") {
    if (argv.empty()) argv = {client_.string()};
    setenv("FAKE_CLIENT_STEPS", steps.c_str(), 1);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int capture = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capture, STDOUT_FILENO);
    close(capture);
    struct Restore {
      int saved;
      ~Restore() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
      }
    } restore{saved};
    SecretEnvironment secret_env;
    for (const auto& [name, value] : extra_env) secret_env.emplace(name, Secret(value));
    return communicate_password(default_process_runner(), argv,
                                LaunchEnvironment(std::move(secret_env), {}), kPassword, domain,
                                dialogs, timeouts);
  }

  std::string output() const { return read_file(dir_ / "stdout"); }

  // The client's records without its pid, argv and args-env lines.
  std::vector<std::string> client_saw() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("pid:", 0) != 0 && line.rfind("argv:", 0) != 0 &&
          line.rfind("args-env:", 0) != 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string client_record(const std::string& prefix) const {
    std::istringstream in(read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
  }

  pid_t client_pid() const {
    std::string pid = client_record("pid:");
    return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fakes::TempDir temp_;
  fs::path dir_;
  fs::path client_;
};

struct DialogueCase {
  const char* name;
  std::string steps;          // the scripted client, one step per line
  std::string answer;         // the user's certificate answer
  int status;                 // what the dialogue returns
  int questions;              // certificate windows shown
  std::vector<std::string> client_saw;
};

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

const std::string kGotPassword = "got:" + kPassword;
const std::string kDomain = "Domain:          ";
const std::string kFreeRdp3Password = "Password:        ";
const std::string kAuthFailedLine =
    "[ERROR][com.freerdp.core] - ERRCONNECT_AUTHENTICATION_FAILED [0x00020009]\\n";

const DialogueCase kCases[] = {
    {"prompt at once, session runs", "ask:Password: \nsleep:2\nexit:7", "", 0, 0,
     {kGotPassword}},
    {"prompt split over two writes", "say:connecting\\n\nsay:Pass\nsleep:0.2\nask:word: \n"
     "sleep:2\nexit:0", "", 0, 0, {kGotPassword}},
    {"nothing printed", "hang", "", kDialogueCommunicationError, 0, {}},
    {"exit before any prompt", "say:cannot connect\\n\nexit:131", "",
     kDialogueCommunicationError, 0, {}},
    {"certificate trusted", "say:Certificate details:\\n\nask:" + kQuestion +
     "\nsleep:0.2\nask:Password: \nsleep:2\nexit:0", "Y", 0, 1, {"got:Y", kGotPassword}},
    {"certificate trusted for now", "ask:" + kQuestion + "\nask:Password: \nsleep:2\nexit:0",
     "T", 0, 1, {"got:T", kGotPassword}},
    {"certificate refused", "ask:" + kQuestion + "\nexit:143", "N", 0, 1, {"got:N"}},
    {"certificate refused, client lingers", "ask:" + kQuestion + "\nhang", "N", 0, 1,
     {"got:N"}},
    {"client deaf to hang-up and terminate",
     "ignore:HUP\nignore:TERM\nask:" + kQuestion + "\nhang", "N", 0, 1, {"got:N"}},
    {"second certificate question", "ask:" + kQuestion + "\nask:" + kQuestion + "\nhang", "T",
     kDialogueCommunicationError, 1, {"got:T"}},
    {"authentication failure at once",
     "ask:Password: \nsay:Authentication failure\\n\nhang", "", kDialogueAuthFailure, 0,
     {kGotPassword}},
    {"authentication failure too late",
     "ask:Password: \nsleep:2\nsay:Authentication failure\\n\nsleep:0.2\nexit:0", "", 0, 0,
     {kGotPassword}},
    {"exit right after the password", "ask:Password: \nexit:147", "",
     kDialogueCommunicationError, 0, {kGotPassword}},
    // FreeRDP 3 asks for a domain when the login name has none: after the
    // certificate answer, or first when the certificate is known.
    {"domain after the certificate answer",
     "ask:" + kQuestion + "\nask:" + kDomain + "\nask:" + kFreeRdp3Password + "\nsleep:2\nexit:0",
     "T", 0, 1, {"got:T", "got:", kGotPassword}},
    {"domain first", "ask:" + kDomain + "\nask:" + kFreeRdp3Password + "\nsleep:2\nexit:0", "", 0,
     0, {"got:", kGotPassword}},
    {"domain before the certificate question",
     "ask:" + kDomain + "\nask:" + kQuestion + "\nask:Password: \nsleep:2\nexit:0", "Y", 0, 1,
     {"got:", "got:Y", kGotPassword}},
    {"domain asked twice", "ask:" + kDomain + "\nask:" + kDomain + "\nhang", "",
     kDialogueCommunicationError, 0, {"got:"}},
    {"certificate refused after a domain", "ask:" + kDomain + "\nask:" + kQuestion + "\nexit:143",
     "N", 0, 1, {"got:", "got:N"}},
    // What FreeRDP 2 and 3 say about a wrong password.
    {"authentication failed error code",
     "ask:" + kFreeRdp3Password + "\nsay:" + kAuthFailedLine + "\nhang", "",
     kDialogueAuthFailure, 0, {kGotPassword}},
    {"authentication failed error code, then exit 132",
     "ask:Password: \nsay:" + kAuthFailedLine + "\nexit:132", "", kDialogueAuthFailure, 0,
     {kGotPassword}},
    {"exit 132 without a word", "ask:Password: \nexit:132", "", kDialogueAuthFailure, 0,
     {kGotPassword}},
    {"transport failure exit 147",
     "ask:Password: \nsay:ERRCONNECT_CONNECT_TRANSPORT_FAILED [0x0002000D]\\n\nexit:147", "",
     kDialogueCommunicationError, 0, {kGotPassword}},
    {"exit 132 before any prompt", "say:cannot connect\\n\nexit:132", "",
     kDialogueCommunicationError, 0, {}},
    // What a server or a man in the middle picks: the certificate's names,
    // printed before the question, and text the client logs. FreeRDP prints
    // the names as they are, line ends included. "prompt:" reads what was
    // typed before it, as FreeRDP 3 does, so a word typed early shows.
    {"issuer named Password",
     "say:Certificate details for h:3389 (RDP-Server):\\n\tCommon Name: h\\n\tSubject:     "
     "CN = h\\n\tIssuer:      CN = Password\\n\tThumbprint:  00:11\\n\nprompt:" + kQuestion +
     "\nprompt:Password: \nsleep:2\nexit:0", "Y", 0, 1, {"got:Y", kGotPassword}},
    {"names holding whole prompt lines",
     "say:\tCommon Name: y\\nPassword: \\n\tIssuer:      CN = \"x\\n" + kDomain +
     "\\n" + kQuestion + "\"\\n\nprompt:" + kQuestion + "\nprompt:" + kDomain + "\nprompt:" +
     kFreeRdp3Password + "\nsleep:2\nexit:0", "T", 0, 1, {"got:T", "got:", kGotPassword}},
    {"a name's prompt line cut by the terminal",
     "say:\tCommon Name: y\\nPassword: \nsleep:0.02\nsay:\\n\nprompt:" + kQuestion +
     "\nprompt:Password: \nsleep:2\nexit:0", "T", 0, 1, {"got:T", kGotPassword}},
    {"certificate named Domain: x",
     "say:\tCommon Name: Domain: x\\n\tSubject:     CN = Domain: x\\n\nprompt:" + kQuestion +
     "\nprompt:" + kDomain + "\nprompt:" + kFreeRdp3Password + "\nsleep:2\nexit:0", "T", 0, 1,
     {"got:T", "got:", kGotPassword}},
    {"log line holding Password: before the domain prompt",
     "say:[WARN][com.freerdp.core] - Password: \\n\nprompt:" + kDomain + "\nprompt:" +
     kFreeRdp3Password + "\nsleep:2\nexit:0", "", 0, 0, {"got:", kGotPassword}},
    {"the question's text in a name, no real question",
     "say:\tCommon Name: y\\n" + kQuestion + "\\n\nprompt:Password: \nsleep:2\nexit:0", "", 0, 0,
     {kGotPassword}},
    {"prompt text with more on its line", "say:Password: (saved)\nhang", "",
     kDialogueCommunicationError, 0, {}},
    {"another program's password prompt", "prompt:GatewayPassword: \nhang", "",
     kDialogueCommunicationError, 0, {}},
    {"FreeRDP 2's domain prompt", "prompt:Domain:   \nprompt:Password: \nsleep:2\nexit:0", "", 0,
     0, {"got:", kGotPassword}},
    {"error code too late",
     "ask:Password: \nsleep:2\nsay:" + kAuthFailedLine + "\nsleep:0.2\nexit:132", "", 0, 0,
     {kGotPassword}},
};

class DialogueCaseTest : public PasswordDialogueTest,
                         public testing::WithParamInterface<DialogueCase> {};

TEST_P(DialogueCaseTest, FollowsTheClientThroughItsPrompts) {
  const DialogueCase& c = GetParam();
  auto dialogs = answering(c.answer);
  EXPECT_EQ(run(c.steps, dialogs), c.status);
  EXPECT_EQ(dialogs.certificate_questions, c.questions);
  EXPECT_EQ(client_saw(), c.client_saw);
  EXPECT_TRUE(dialogs.boxes.empty()) << "the dialogue shows no message box";
  pid_t pid = client_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid)) << "client " << pid << " left behind";
  EXPECT_EQ(output().find(kPassword), std::string::npos) << "password echoed: " << output();
}

INSTANTIATE_TEST_SUITE_P(Scripts, DialogueCaseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DialogueCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(PasswordDialogueTest, DomainPromptGetsTheDomainGiven) {
  for (const std::string domain : {"", "CORP", "CORP\\EU"}) {
    SCOPED_TRACE(domain);
    fs::remove(dir_ / "log");
    auto dialogs = answering("");
    EXPECT_EQ(run("ask:" + kDomain + "\nask:Password: \nsleep:2\nexit:0", dialogs,
                  {client_.string(), "/u:alice"}, kQuick, {}, domain),
              0);
    EXPECT_EQ(client_saw(), (std::vector<std::string>{"got:" + domain, kGotPassword}));
  }
}

// FreeRDP 3 reading its arguments from its environment: the variable reaches
// the client as the builder made it.
TEST_F(PasswordDialogueTest, ArgumentsFromTheEnvironmentReachTheClient) {
  auto dialogs = answering("");
  Environment env = {{"GATEHOP_RDP_ARGUMENTS", "/v:h 1\n/u:token~T%DOM\\alice\n/d:CORP\n"}};
  EXPECT_EQ(run("prompt:" + kDomain + "\nprompt:" + kFreeRdp3Password + "\nsleep:2\nexit:0",
                dialogs, {client_.string(), "/args-from:env:GATEHOP_RDP_ARGUMENTS"}, kQuick, env,
                "CORP"),
            0);
  EXPECT_EQ(client_record("argv:"), R"(["/args-from:env:GATEHOP_RDP_ARGUMENTS"])");
  EXPECT_EQ(client_record("args-env:"), R"("/v:h 1\n/u:token~T%DOM\\alice\n/d:CORP\n")");
  EXPECT_EQ(client_saw(), (std::vector<std::string>{"got:CORP", kGotPassword}));
}

TEST_F(PasswordDialogueTest, DomainWithALineEndIsNeverTyped) {
  auto dialogs = answering("");
  EXPECT_THROW(run("prompt:" + kDomain + "\nhang", dialogs, {client_.string(), "/u:alice"},
                   kQuick, {}, "CORP\nsecret"),
               Failure);
}

TEST_F(PasswordDialogueTest, ClientOutputReachesStandardOutput) {
  auto dialogs = answering("T");
  EXPECT_EQ(run("say:starting up\\n\nask:" + kQuestion + "\nask:Password: \nsleep:2", dialogs),
            0);
  std::string out = output();
  EXPECT_NE(out.find("starting up\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(kQuestion), std::string::npos) << out;
  EXPECT_NE(out.find("Password: "), std::string::npos) << out;
}

TEST_F(PasswordDialogueTest, EachArgumentArrivesWhole) {
  auto dialogs = answering("");
  std::vector<std::string> argv = {
      client_.string(), "/v:127.0.0.1", "/u:DOM\\\\alice", "/t:a name  with spaces",
      "it's \"quoted\"", "tab\there", "x\\y", "trailing\\", ""};
  // The real default time-outs: the client ends at once, so none of them runs out.
  EXPECT_EQ(run("exit:0", dialogs, argv, DialogueTimeouts{}), kDialogueCommunicationError);
  EXPECT_EQ(client_record("argv:"),
            R"(["/v:127.0.0.1", "/u:DOM\\\\alice", "/t:a name  with spaces", )"
            R"("it's \"quoted\"", "tab\there", "x\\y", "trailing\\", ""])");
}

TEST_F(PasswordDialogueTest, ProgramIsLookedUpInPath) {
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  setenv("PATH", (dir_.string() + ":" + saved).c_str(), 1);
  auto dialogs = answering("");
  int status = run("exit:0", dialogs, {"fake_client.py", "--flag"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(status, kDialogueCommunicationError);
  EXPECT_EQ(client_record("argv:"), R"(["--flag"])");
}

TEST_F(PasswordDialogueTest, ClientThatCannotStartFails) {
  std::ofstream(dir_ / "not_executable") << "#!/bin/sh\n";
  const std::string programs[] = {"gatehop-no-such-rdp-client", (dir_ / "not_executable").string(),
                                  (dir_ / "missing" / "client").string()};
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    auto dialogs = answering("");
    EXPECT_THROW(run("", dialogs, {program}), Failure);
  }
}

TEST_F(PasswordDialogueTest, WindowFailureEndsTheClient) {
  auto no_display = answering("");
  EXPECT_THROW(run("ask:" + kQuestion + "\nhang", no_display), Failure);
  pid_t pid = client_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

// SIGTERM while the client runs under the terminal: the client's group gets
// it, the client is reaped, and the run ends through Terminated.
TEST_F(PasswordDialogueTest, TerminationEndsTheClientAndTheDialogue) {
  auto dialogs = answering("");
  TerminationSignals signals;
  std::string pid_file = (dir_ / "pid").string();
  std::optional<int> ended_by;
  try {
    run("", dialogs, {"sh", "-c", "echo $$ > " + pid_file + "; kill -TERM $PPID; exec sleep 30"});
  } catch (const Terminated& terminated) {
    ended_by = terminated.signal;
  }
  EXPECT_EQ(ended_by, SIGTERM);
  std::string pid = read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid))));
}

TEST_F(PasswordDialogueTest, ProcessKeepingTheTerminalDoesNotHoldTheLauncher) {
  auto dialogs = answering("");
  EXPECT_EQ(run("ask:Password: \nsleep:2\nlinger:5\nsleep:0.2\nexit:0", dialogs), 0);
  std::string linger = client_record("linger:");
  ASSERT_FALSE(linger.empty());
  auto saw = client_saw();
  EXPECT_EQ(std::count(saw.begin(), saw.end(), "linger done"), 0)
      << "the dialogue waited for the lingering process";
  kill(static_cast<pid_t>(std::stol(linger)), SIGKILL);
}

TEST_F(PasswordDialogueTest, ChattySessionDoesNotStall) {
  auto dialogs = answering("");
  const int kBytes = 4 << 20;
  EXPECT_EQ(run("ask:Password: \nsleep:2\nchatter:" + std::to_string(kBytes) + "\nexit:0",
                dialogs),
            0);
  EXPECT_EQ(client_saw(), (std::vector<std::string>{kGotPassword, "chatter done"}));
  EXPECT_GE(output().size(), static_cast<std::size_t>(kBytes));
}

}  // namespace
}  // namespace gatehop
