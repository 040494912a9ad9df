// What LinuxCommand adds to the base: the per-user configuration file and
// running the client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/login_world.h"
#include "fakes/ssh_test_key.h"

namespace gatehop {
namespace {

using fakes::kCheckoutPath;
using fakes::LoginWorld;
using fakes::ScopedEnv;
using fakes::TempDir;
using Args = std::vector<std::string>;

// The line expected when no setting from a file applies. Rows below whose file sets only Fullpath
// expect no "/f", so its absence tells a file that was read from one that was not.
const Args kDefaultRdp = {"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:root"};

class ReadConfigTest : public ::testing::Test {
 protected:
  // Makes the login an RDP one, since the Fullpath under [RDP CLIENT] shows up as the first
  // argument of that command line.
  ReadConfigTest() { w.target["target_type"] = "windows"; }

  // The client line shows which file was read.
  Args rdp_command(
      const std::string& link = fakes::kOpaqueLink) {
    // prepare() already reads the configuration file and raises its errors; build() has to follow
    // before shell_command() has a line to return.
    auto command = w.prepare(link);
    command->build();
    return command->shell_command();
  }

  LoginWorld w;
};

// Which file is read: the client line shows it.
TEST_F(ReadConfigTest, WhichFileIsRead) {
  using Files = std::map<std::string, std::string>;  // name under ~/.config/vexo, text
  // Carries a second setting besides Fullpath: were it merged under the target's file, the printer
  // redirection could still reach the command line, which the first row's exact comparison would
  // catch.
  const std::string kDefault = "[RDP CLIENT]\nFullpath = /opt/default\nprinter redirect = true\n";
  struct {
    std::string what;
    std::string name;
    std::string one_click_name;
    Files files;
    Args expected;
  } cases[] = {
      {"the target's file wins and is not merged",
       "web01",
       "",
       {{"gatehop_web01.conf", "[RDP CLIENT]\nFullpath = /opt/target\n"},
        {"gatehop_default.conf", kDefault}},
       {"/opt/target", "/v:web01", "/u:root"}},
      {"the default file when the target has none",
       "web01",
       "",
       {{"gatehop_other.conf", "[RDP CLIENT]\nFullpath = /opt/other\n"},
        {"gatehop_default.conf", "[RDP CLIENT]\nFullpath = /opt/default\n"}},
       {"/opt/default", "/v:web01", "/u:root"}},
      {"no file at all", "web01", "", {}, kDefaultRdp},
      {"a double slash in the target name is a sub-folder",
       "CORP//web01",
       "",
       {{"gatehop_CORP/web01.conf", "[RDP CLIENT]\nFullpath = /opt/corp\n"}},
       {"/opt/corp", "/v:CORP//web01", "/u:root", "/d:CORP"}},
      {"the one-click name names the file",
       "web01",
       "quick",
       {{"gatehop_quick.conf", "[RDP CLIENT]\nFullpath = /opt/quick\n"}},
       {"/opt/quick", "/v:quick", "/u:root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each row, because a file left over from an earlier row could be picked up by
    // a later one, above all by the row that expects no file.
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    fresh.target["name"] = c.name;
    // An empty string in the table means the target has no such field at all, rather than a field
    // with an empty value.
    if (!c.one_click_name.empty()) fresh.target["one_click_name"] = c.one_click_name;
    for (const auto& [name, text] : c.files) fresh.home.write(".config/vexo/" + name, text);
    auto command = fresh.prepare(fakes::kOpaqueLink);
    command->build();
    EXPECT_EQ(command->shell_command(), c.expected);
  }
}

// Only a regular file is read: a FIFO would hang the run, and a folder there
// is a mistake to name rather than take for an empty file.
TEST_F(ReadConfigTest, NoRegularFileAtTheTargetPathIsRefused) {
  // The kind is compared through std::string below, because comparing two char pointers would
  // compare addresses and not the text.
  for (const char* kind : {"folder", "fifo"}) {
    SCOPED_TRACE(kind);
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    auto path = fresh.config_dir() / "gatehop_web01.conf";
    // For "folder" the .conf path itself becomes a directory. For "fifo" only its parent is made,
    // since mkfifo creates the last component and fails if it already exists.
    std::filesystem::create_directories(kind == std::string("folder") ? path : path.parent_path());
    if (kind != std::string("folder")) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    // A usable default file is in place, so the fatal message also proves that a bad target file
    // does not fall back to it.
    fresh.home.write(".config/vexo/gatehop_default.conf", "[RDP CLIENT]\nFullpath = /opt/default\n");
    EXPECT_EQ(fakes::fatal_message_of([&] { fresh.prepare(); }),
              "the configuration file " + path.string() +
                  " is not a regular file: remove it, or put a file in its place");
    EXPECT_TRUE(fresh.http.requests_for("POST", kCheckoutPath).empty());
  }
}

TEST_F(ReadConfigTest, UnreadableTargetFileHidesTheDefault) {
  // Root bypasses permission bits, so mode 0 would not make the file unreadable and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto path = w.home.write(".config/vexo/gatehop_web01.conf", "[RDP CLIENT]\nFullpath = /opt/t\n");
  chmod(path.c_str(), 0);
  w.home.write(".config/vexo/gatehop_default.conf", "[RDP CLIENT]\nFullpath = /opt/default\n");
  // Expects the built-in line and not /opt/default: the target's file exists and so is the one
  // chosen, even though nothing can be read from it.
  EXPECT_EQ(rdp_command(), kDefaultRdp);
}

// A name that climbs out of ~/.config/vexo has no file of its own: the
// default applies, even when the file it points at exists.
TEST_F(ReadConfigTest, NameThatLeavesTheFolderGetsTheDefault) {
  TempDir outside;
  outside.write("evil.conf", "[RDP CLIENT]\nFullpath = /opt/evil\n");
  // Creates the folder gatehop_CORP. The system resolves ".." only through folders that exist, so
  // without it the first name could not reach the outside file even if it were used unchecked.
  w.home.write(".config/vexo/gatehop_CORP/keep", "");
  w.home.write(".config/vexo/gatehop_default.conf", "[RDP CLIENT]\nFullpath = /opt/default\n");
  std::string up;
  // Twelve steps up are meant to exceed the depth of the configuration folder; surplus ".." at the
  // root stay at the root.
  for (int i = 0; i < 12; ++i) up += "../";
  // substr(1) drops the leading "/", so a folder /tmp/abc gives "../../(...)tmp/abc/evil". The
  // ".conf" that is appended to a target name then completes evil.conf.
  std::string escape = up + outside.str().substr(1) + "/evil";
  for (const std::string& name : {"CORP//" + escape, "x/" + escape, "..//" + escape}) {
    SCOPED_TRACE(name);
    w.target["name"] = name;
    // Only the program is compared, because the target name differs in each round and would show
    // up in the rest of the line.
    EXPECT_EQ(rdp_command()[0], "/opt/default");
  }
}

// Works on text alone, so /v need not exist. The name is put between "gatehop_" and ".conf"
// without normalizing. A component that is exactly ".." is refused even where the result would
// stay inside: "CORP//../x" would come to /v/x.conf. "CORP/.." passes, because the suffix turns
// its last component into the ordinary file name "...conf". A NUL byte is refused too, as system
// calls would end the path there.
TEST(TargetConfigPathTest, StaysInsideTheFolder) {
  struct {
    std::string name;
    // nullopt means that the name has no file of its own.
    std::optional<std::string> path;
  } cases[] = {
      {"web01", "/v/gatehop_web01.conf"},
      {"CORP//web01", "/v/gatehop_CORP//web01.conf"},
      {"a..b", "/v/gatehop_a..b.conf"},
      {"CORP//..hidden", "/v/gatehop_CORP//..hidden.conf"},
      {"CORP/./web01", "/v/gatehop_CORP/./web01.conf"},
      {"CORP//../x", std::nullopt},
      {"CORP/..", "/v/gatehop_CORP/...conf"},
      {"x/../../y", std::nullopt},
      {std::string("web\0/../x", 9), std::nullopt},
      {std::string("web\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(target_config_path("/v", c.name), c.path);
  }
}

// Users may link a per-target file to one they keep elsewhere in their home;
// a link into a folder others can write (here /tmp) is refused.
TEST_F(ReadConfigTest, SymlinkedTargetFileIsRead) {
  auto real = w.home.write("dotfiles/shared.conf", "[RDP CLIENT]\nFullpath = /opt/shared\n");
  // create_symlink does not create missing parents, so the folder has to be there first.
  std::filesystem::create_directories(w.config_dir());
  std::filesystem::create_symlink(real, w.config_dir() / "gatehop_web01.conf");
  EXPECT_EQ(rdp_command()[0], "/opt/shared");

  // The second half needs its own home, as the first already has a link at the same path.
  LoginWorld fresh;
  fresh.target["target_type"] = "windows";
  TempDir elsewhere;
  auto outside = elsewhere.write("shared.conf", "[RDP CLIENT]\nFullpath = /opt/shared\n");
  std::filesystem::create_directories(fresh.config_dir());
  std::filesystem::create_symlink(outside, fresh.config_dir() / "gatehop_web01.conf");
  auto message = fakes::fatal_message_of([&] { fresh.prepare(); });
  ASSERT_TRUE(message);
  // The message names the link in the configuration folder but blames the folder of the file it
  // leads to, so this holds only while TempDir creates its folders under /tmp.
  EXPECT_TRUE(message->starts_with("the configuration file " +
                                   (fresh.config_dir() / "gatehop_web01.conf").string() +
                                   " lies in the folder /tmp, which can be written by other users"))
      << *message;
  EXPECT_TRUE(fresh.http.requests_for("POST", kCheckoutPath).empty());
}

// Configuration others can change is refused: the folder and the default
// file before the first request, the target's own file (known only from the
// vault's answers) when it is read, before any checkout.
TEST_F(ReadConfigTest, ConfigurationOthersCanChangeIsRefused) {
  struct {
    std::string what;
    // Runs after the loop has set strict modes, so what it loosens is the one thing wrong in that
    // row.
    std::function<void(LoginWorld&)> setup;
    // Empty stands for the home folder itself.
    std::string at_fault;  // relative to the home
    // False where the faulty path depends on the target's name, which takes requests to learn.
    bool before_any_request;
  } cases[] = {
      {"folder others can write",
       [](LoginWorld& w) { chmod(w.config_dir().c_str(), 0777); }, ".config/vexo", true},
      {"home others can write", [](LoginWorld& w) { chmod(w.home.path().c_str(), 0775); }, "",
       true},
      {"no folder yet, .config others can write",
       [](LoginWorld& w) {
         // With the folder gone, the check has to fall on the parent that exists, because whoever
         // can write there could create the folder.
         std::filesystem::remove_all(w.config_dir());
         // 0757 lets others write but not the group, while 0775 and 0770 in other rows let the
         // group write and not others. Either one is enough for a refusal.
         chmod((w.home.path() / ".config").c_str(), 0757);
       },
       ".config", true},
      {"default file others can write",
       [](LoginWorld& w) {
         chmod(w.home.write(".config/vexo/gatehop_default.conf", "").c_str(), 0622);
       },
       ".config/vexo/gatehop_default.conf", true},
      {"target file others can write",
       [](LoginWorld& w) {
         chmod(w.home.write(".config/vexo/gatehop_web01.conf", "").c_str(), 0666);
       },
       ".config/vexo/gatehop_web01.conf", false},
      {"sub-folder of a domain target others can write",
       [](LoginWorld& w) {
         w.target["name"] = "CORP//web01";
         w.home.write(".config/vexo/gatehop_CORP/web01.conf", "");
         // The file in it keeps its mode: write access to the folder is enough to replace the
         // file.
         chmod((w.config_dir() / "gatehop_CORP").c_str(), 0770);
       },
       ".config/vexo/gatehop_CORP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    std::filesystem::create_directories(fresh.config_dir());
    // Modes are set explicitly because a loose umask could leave these folders group-writable, and
    // the message would then blame the wrong path.
    chmod((fresh.home.path() / ".config").c_str(), 0700);
    chmod(fresh.config_dir().c_str(), 0700);
    c.setup(fresh);
    auto message = fakes::fatal_message_of([&] { fresh.prepare(); });
    ASSERT_TRUE(message);
    const std::string path = (fresh.home.path() / c.at_fault).lexically_normal().string();
    // Joining the home with an empty at_fault leaves a trailing slash, "/h/", whereas the message
    // shows "/h".
    const std::string shown = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    EXPECT_NE(message->find(" can be written by other users: chmod go-w " + shown + ";"),
              std::string::npos)
        << *message;
    EXPECT_TRUE(fresh.http.requests_for("POST", kCheckoutPath).empty());
    // Compares in both directions: rows marked false must have sent requests, which shows that the
    // refusal came at the later check.
    EXPECT_EQ(fresh.http.requests.empty(), c.before_any_request);
  }
}

TEST_F(ReadConfigTest, InvalidFileFailsBeforeAnyCheckout) {
  // The key stands before the first section header, which makes the file invalid.
  w.home.write(".config/vexo/gatehop_web01.conf", "Fullpath = /opt/x\n[RDP CLIENT]\n");
  // Uses the account link, the kind that leads to a checkout, so that finding no checkout request
  // below means something.
  EXPECT_THROW(w.prepare(fakes::kAccountLink), Failure);
  EXPECT_TRUE(w.http.requests_for("POST", kCheckoutPath).empty());
}

// Tests set runner.statuses and the vault's answers on w, then call built(), and run exec()
// themselves. The runner records the launch, so no real client starts.
class ExecTest : public ::testing::Test {
 protected:
  std::unique_ptr<LinuxCommand> built(const std::string& link) {
    auto command = w.prepare(link);
    command->build();
    return command;
  }

  LoginWorld w;
  // Gives each test a known starting value, so that a library path kept, replaced or removed can
  // be told apart.
  ScopedEnv library_path{"LD_LIBRARY_PATH", "/launcher/lib"};
};

TEST_F(ExecTest, SshPasswordOnlyInTheClientsEnvironment) {
  w.runner.statuses = {5};
  auto command = built(fakes::kAccountLink);
  EXPECT_EQ(command->exec(), 5);
  ASSERT_EQ(w.runner.runs.size(), 1u);
  const auto& run = w.runner.runs[0];
  // With -e, sshpass takes the password from SSHPASS, which keeps it out of the argument list that
  // other processes can see.
  EXPECT_EQ(run.argv, (Args{"/usr/bin/sshpass", "-e", "ssh", "root@web01", "-o",
                           "PreferredAuthentications=password,keyboard-interactive"}));
  EXPECT_EQ(run.env.at("SSHPASS"), "s3cret");
  // own_env is the launcher's environment as recorded at the run; the getenv below checks it again
  // afterwards, so the password was neither set for a moment nor left behind.
  EXPECT_EQ(run.own_env.count("SSHPASS"), 0u);
  EXPECT_EQ(getenv("SSHPASS"), nullptr);
  // SSH leaves the library path alone.
  EXPECT_EQ(run.env.at("LD_LIBRARY_PATH"), "/launcher/lib");
  EXPECT_EQ(run.env.at("HOME"), w.home.str());
}

// The launcher's own value does not survive for RDP: the path becomes what [OTHER] gives, an empty
// value included, and is removed when the key, the section or the file is absent.
TEST_F(ExecTest, RdpLibraryPathRule) {
  struct {
    std::string what;
    std::optional<std::string> config;
    std::optional<std::string> library_path;  // in the client's and the launcher's environment
  } cases[] = {
      {"from OTHER", "[OTHER]\nLD_LIBRARY_PATH = /opt/freerdp/lib\n", "/opt/freerdp/lib"},
      {"key in another letter case", "[OTHER]\nld_library_path = /opt/lib\n", "/opt/lib"},
      {"empty value", "[OTHER]\nLD_LIBRARY_PATH =\n", ""},
      {"OTHER without the key", "[OTHER]\nPATH = /x\n", std::nullopt},
      {"no OTHER", "[RDP CLIENT]\n", std::nullopt},
      {"no configuration", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    // Set again for each row, because exec() changes the variable in this very process and the
    // previous row would leak into the next.
    ScopedEnv start("LD_LIBRARY_PATH", "/launcher/lib");
    fresh.target["target_type"] = "windows";
    if (c.config) fresh.home.write(".config/vexo/gatehop_default.conf", *c.config);
    // No transparent credentials: the client is started directly.
    auto command = fresh.prepare(fakes::kOpaqueLink);
    command->build();
    EXPECT_EQ(command->exec(), 0);
    ASSERT_EQ(fresh.runner.runs.size(), 1u);
    const auto& run = fresh.runner.runs[0];
    // Keeps an empty value apart from an absent one, which the "empty value" row depends on.
    auto in = [](const Environment& env) -> std::optional<std::string> {
      auto it = env.find("LD_LIBRARY_PATH");
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(in(run.env), c.library_path);
    EXPECT_EQ(in(run.own_env), c.library_path);
    // Read after exec() has returned: the change to the launcher's own environment lasts beyond
    // the run.
    const char* own_now = getenv("LD_LIBRARY_PATH");
    EXPECT_EQ(own_now ? std::optional<std::string>(own_now) : std::nullopt, c.library_path);
  }
}

TEST_F(ExecTest, RdpWithoutCheckedOutPasswordStartsTheClientDirectly) {
  w.target["target_type"] = "windows";
  // The checkout succeeds but returns a key and no password, so there is nothing to type and the
  // run lands in runs, not in terminal_runs.
  w.checkout = {{"result", {{"private key", "KEY"}}}};
  w.runner.statuses = {131};
  auto command = built(fakes::kAccountLink);
  EXPECT_EQ(command->exec(), 131);
  ASSERT_EQ(w.runner.runs.size(), 1u);
  EXPECT_EQ(w.runner.runs[0].argv, kDefaultRdp);
}

// A checked-out password is typed into the client's prompt: the whole login,
// from the link to the check-in, with the client on a terminal.
TEST_F(ExecTest, RdpPasswordIsTypedAtThePromptOfAClientOnATerminal) {
  struct {
    std::string what;
    std::string config;
    std::string name;  // the account's
    // Whether the simulated client asks about the certificate before the password; answer is what
    // the dialog then returns, and is left empty where no question comes.
    bool certificate_question;
    std::string answer;
    int status;
    Args argv;  // as the client starts: one backslash of two taken out
  } cases[] = {
      {"certificate trusted for now", "", "root", true, "T", 0, kDefaultRdp},
      {"certificate refused: no password typed", "", "root", true, "N", 0, kDefaultRdp},
      {"known certificate, wrong password", "", "root", false, "", 132, kDefaultRdp},
      {"domain login, library path",
       "[OTHER]\nLD_LIBRARY_PATH = /opt/freerdp/lib\n",
       "CORP\\alice",
       false,
       "",
       0,
       {"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:CORP\\alice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    ScopedEnv start("LD_LIBRARY_PATH", "/launcher/lib");
    fresh.target["target_type"] = "windows";
    fresh.target["permitted_checkout_types"] = "exclusive only";
    fresh.target["max_exclusive_duration"] = 600;
    // "CORP\\alice" in C++ source is a single backslash, and the argument the client receives
    // holds a single one as well.
    fresh.account["name"] = c.name;
    if (!c.config.empty()) fresh.home.write(".config/vexo/gatehop_default.conf", c.config);
    fresh.runner.certificate_question = c.certificate_question;
    fresh.fatal.dialogs.certificate_answer = c.answer;
    fresh.runner.statuses = {c.status};
    auto command = fresh.prepare(fakes::kAccountLink);
    command->build();
    EXPECT_EQ(command->exec(), c.status);
    command->finish();

    // Typing at a prompt needs a terminal, so the login must be recorded in terminal_runs alone.
    EXPECT_TRUE(fresh.runner.runs.empty());
    ASSERT_EQ(fresh.runner.terminal_runs.size(), 1u);
    const auto& run = fresh.runner.terminal_runs[0];
    EXPECT_EQ(run.argv, c.argv);
    // Only "N" withholds the password. The empty answer of rows without a question still expects
    // it to be typed.
    EXPECT_EQ(run.password, c.answer == "N" ? "" : "s3cret");
    EXPECT_EQ(fresh.fatal.dialogs.certificate_questions, c.certificate_question ? 1 : 0);
    // Set in the launcher's own environment, which the client starts with.
    EXPECT_EQ(run.env.count("LD_LIBRARY_PATH"), c.config.empty() ? 0u : 1u);
    const char* own = getenv("LD_LIBRARY_PATH");
    // "-" stands for an unset variable, since a null pointer cannot be put into a std::string.
    EXPECT_EQ(std::string(own ? own : "-"),
              c.config.empty() ? "-" : "/opt/freerdp/lib");
    // Two checkouts (preparation and build), one check-in after the run.
    EXPECT_EQ(fresh.http.requests_for("POST", fakes::kCheckoutPath).size(), 2u);
    EXPECT_EQ(fresh.http.requests_for("POST", fakes::kCheckinPath).size(), 1u);
    // The check-in has to be the last request of all: a checkout after it would leave the password
    // checked out.
    EXPECT_EQ(fresh.http.calls().back(), std::string("POST ") + fakes::kCheckinPath);
    EXPECT_TRUE(fresh.fatal.dialogs.boxes.empty());
  }
}

// A desktop's askpass settings would take the password prompt away from the
// terminal the launcher answers on; they stay for logins the user answers.
TEST(ClientEnvironmentTest, AskpassVariablesAreTakenOutWhereTheLauncherAnswers) {
  // A row removes only the variables its own client would heed: the sshpass login loses both SSH_
  // names and keeps FREERDP_ASKPASS, and the typed RDP login does the reverse.
  const std::vector<std::string> askpass = {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "FREERDP_ASKPASS"};
  struct {
    std::string what;
    std::string target_type;
    Json checkout;
    const char* link;
    std::vector<std::string> removed;  // of `askpass`, the rest stays
  } cases[] = {
      {"ssh password through sshpass", "linux", {{"result", {{"password", "s3cret"}}}},
       fakes::kAccountLink, {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"}},
      {"ssh key through the agent", "linux", {{"result", {{"private key", fakes::kEd25519Key}}}},
       fakes::kAccountLink, {}},
      {"ssh without a checkout", "linux", {{"result", {{"password", "s3cret"}}}},
       fakes::kOpaqueLink, {}},
      {"rdp password typed at the prompt", "windows", {{"result", {{"password", "s3cret"}}}},
       fakes::kAccountLink, {"FREERDP_ASKPASS"}},
      {"rdp the user logs in to", "windows", {{"result", {{"password", "s3cret"}}}},
       fakes::kOpaqueLink, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::LoginWorld w;
    // A deque builds its elements in place and does not move them when it grows, so ScopedEnv need
    // not be movable as it would in a vector.
    std::deque<ScopedEnv> desktop;
    for (const auto& name : askpass) desktop.emplace_back(name, "/usr/bin/recording-askpass");
    // A variable that no row removes; finding it later shows that the environment was passed on
    // and not simply replaced.
    desktop.emplace_back("DISPLAY", ":42");
    w.target["target_type"] = c.target_type;
    w.checkout = c.checkout;
    auto command = w.prepare(c.link);
    command->build();
    command->exec();
    Environment env;
    if (!w.runner.runs.empty()) env = w.runner.runs.back().env;
    // A typed RDP login is recorded in terminal_runs and other logins in runs, so both lists are
    // looked at and the last entry is taken.
    if (!w.runner.terminal_runs.empty()) env = w.runner.terminal_runs.back().env;
    // Without this, a login that started nothing would pass as having had its variables removed,
    // since an empty map counts 0 for each name.
    ASSERT_FALSE(env.empty());
    for (const auto& name : askpass) {
      bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(env.count(name), removed ? 0u : 1u) << name;
    }
    EXPECT_EQ(env.at("DISPLAY"), ":42");
    // The launcher's own environment is left as it was.
    for (const auto& name : askpass) EXPECT_NE(getenv(name.c_str()), nullptr) << name;
  }
}

TEST_F(ExecTest, StatusOfASignalPassesThrough) {
  // The negative status has to come back unchanged, not turned into the shell's form of 128 plus
  // the signal number, which would be 143 here.
  w.runner.statuses = {-15};
  auto command = built(fakes::kOpaqueLink);
  EXPECT_EQ(command->exec(), -15);
}

}  // namespace
}  // namespace gatehop
