#include "app/terminal_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/files.h"
#include "session/run_journal.h"
#include "vault/kept_answers.h"
#include "fakes/login_world.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProcessRunner;
using fakes::LoginWorld;
using fakes::TempDir;

constexpr const char* kLauncher = "/usr/bin/gatehop_linux";
constexpr const char* kLink = "vexo://token=T+keystow_url=http://vault+account_id=7";

// A desktop session without a terminal: a display, a private runtime folder,
// and a PATH holding the given terminal emulators (empty executable files).
struct Desktop {
  TempDir bin;
  TempDir runtime;
  LaunchSituation situation;

  explicit Desktop(const std::vector<std::string>& emulators) {
    for (const auto& name : emulators) {
      fs::path file = bin.write(name, "");
      fs::permissions(file, fs::perms::owner_all);
    }
    fs::permissions(runtime.path(), fs::perms::owner_all);
    situation.env = {{"PATH", bin.str()},
                     {"DISPLAY", ":5"},
                     {"XDG_RUNTIME_DIR", runtime.str()}};
    situation.launcher = kLauncher;
  }
  std::string program(const std::string& name) const { return (bin.path() / name).string(); }
  // The hand-over folders left in the runtime folder.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(runtime.path())) out.push_back(entry.path());
    return out;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Emulators whose run takes the link, as the launcher in a terminal does,
// and then end with the next status.
class TakingRunner : public FakeProcessRunner {
 public:
  int run(const std::vector<std::string>& argv, const Environment& env) override {
    int status = FakeProcessRunner::run(argv, env);
    fs::path file = argv.back();
    file_mode = mode_of(file);
    folder_mode = mode_of(file.parent_path());
    if (on_take) on_take(file.string());
    taken = take_handed_over_link(file.string());
    return status;
  }
  std::function<void(const std::string&)> on_take;
  HandoverContent taken;
  mode_t file_mode = 0;
  mode_t folder_mode = 0;
};

TEST(TerminalHandoverTest, WantedOnlyWithoutATerminalInAGraphicalSession) {
  struct {
    const char* what;
    bool has_terminal;
    bool handed_over;
    Environment env;
    const char* launcher;
    bool wanted;
  } cases[] = {
      {"X11 desktop", false, false, {{"DISPLAY", ":0"}}, kLauncher, true},
      {"Wayland desktop", false, false, {{"WAYLAND_DISPLAY", "wayland-0"}}, kLauncher, true},
      {"started in a terminal", true, false, {{"DISPLAY", ":0"}}, kLauncher, false},
      {"already handed over", false, true, {{"DISPLAY", ":0"}}, kLauncher, false},
      {"no display", false, false, {}, kLauncher, false},
      {"empty display", false, false, {{"DISPLAY", ""}}, kLauncher, false},
      {"turned off", false, false, {{"DISPLAY", ":0"}, {"GATEHOP_TERMINAL", "none"}}, kLauncher,
       false},
      {"own file unknown", false, false, {{"DISPLAY", ":0"}}, "", false},
  };
  FakeProcessRunner runner;
  for (const auto& c : cases) {
    LaunchSituation situation{c.has_terminal, c.handed_over, c.env, c.launcher};
    EXPECT_EQ(TerminalHandover(runner, situation).wanted(), c.wanted) << c.what;
  }
}

TEST(TerminalHandoverTest, StartsTheLauncherInTheFirstEmulatorWithTheLinkInAPrivateFile) {
  struct {
    std::vector<std::string> installed;
    std::vector<std::string> argv_before_launcher;  // program names are in the bin folder
  } cases[] = {
      {{"xterm", "x-terminal-emulator", "xdg-terminal-exec"}, {"xdg-terminal-exec"}},
      {{"xterm", "x-terminal-emulator"}, {"x-terminal-emulator", "-e"}},
      {{"xterm", "gnome-terminal"}, {"gnome-terminal", "--"}},
      {{"xfce4-terminal"}, {"xfce4-terminal", "-x"}},
      {{"foot"}, {"foot"}},
      {{"xterm"}, {"xterm", "-e"}},
  };
  for (const auto& c : cases) {
    Desktop desktop(c.installed);
    TakingRunner runner;
    TerminalHandover handover(runner, desktop.situation);
    std::string noted;
    ASSERT_TRUE(handover.hand_over(kLink, "", [&](const std::string& path) { noted = path; }))
        << c.argv_before_launcher[0];

    ASSERT_EQ(runner.runs.size(), 1u);
    const auto& argv = runner.runs[0].argv;
    std::vector<std::string> expected = c.argv_before_launcher;
    expected[0] = desktop.program(expected[0]);
    // The folder is made by mkdtemp, so its name is read back from the argv.
    ASSERT_EQ(argv.size(), expected.size() + 3);
    expected.insert(expected.end(), {kLauncher, "--link-file", argv.back()});
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(runner.runs[0].env, desktop.situation.env);
    EXPECT_EQ(noted, argv.back()) << "the run's journal is told the file";

    fs::path file = argv.back();
    EXPECT_EQ(file.parent_path().parent_path(), desktop.runtime.path());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("gatehop-link."));
    EXPECT_EQ(runner.folder_mode, 0700u);
    EXPECT_EQ(runner.file_mode, 0600u);
    EXPECT_EQ(runner.taken.link, kLink);
    EXPECT_EQ(runner.taken.answers, "");
    EXPECT_TRUE(desktop.folders().empty()) << "taking the link removes its folder";
  }
}

TEST(TerminalHandoverTest, AnEmulatorThatFailsIsPassedOverAndNothingIsLeft) {
  Desktop desktop({"xdg-terminal-exec", "x-terminal-emulator", "xterm"});
  FakeProcessRunner runner;
  runner.statuses = {1, 127, 1};
  TerminalHandover handover(runner, desktop.situation);
  EXPECT_FALSE(handover.hand_over(kLink));
  ASSERT_EQ(runner.runs.size(), 3u);
  EXPECT_EQ(runner.runs[2].argv[0], desktop.program("xterm"));
  // One file for all tries, gone after the last.
  EXPECT_EQ(runner.runs[0].argv.back(), runner.runs[2].argv.back());
  EXPECT_TRUE(desktop.folders().empty());
}

// An emulator that ends with 0 may have handed its command to a server of its
// own, which takes the link a moment later; one whose run never takes it
// (an emulator that exits 0 without running the command) gets the take limit,
// then the file is removed and the user told.
TEST(TerminalHandoverTest, AnEmulatorWhoseRunNeverTakesTheLinkLeavesNothing) {
  Desktop desktop({"xdg-terminal-exec", "x-terminal-emulator"});
  FakeProcessRunner runner;
  runner.statuses = {1, 0};
  TerminalHandover handover(runner, desktop.situation, std::chrono::milliseconds(50));
  EXPECT_EQ(fakes::fatal_message_of([&] { handover.hand_over(kLink); }),
            "the terminal emulator " + desktop.program("x-terminal-emulator") +
                " did not start the login within 0 s");
  EXPECT_EQ(runner.runs.size(), 2u);
  EXPECT_TRUE(desktop.folders().empty());
}

TEST(TerminalHandoverTest, TheVaultsAnswersGoOverWithTheLinkWhenTheyFit) {
  const std::string answers =
      R"([{"url":"http://vault/api/whoami","request":null,"status":200,"body":"{}"}])";
  for (bool fits : {true, false}) {
    Desktop desktop({"xterm"});
    TakingRunner runner;
    TerminalHandover handover(runner, desktop.situation);
    std::string big = fits ? answers : std::string(kMaxSmallFileSize, 'x');
    ASSERT_TRUE(handover.hand_over(kLink, big));
    EXPECT_EQ(runner.taken.link, kLink);
    EXPECT_EQ(runner.taken.answers, fits ? answers : "") << "too big: the link alone";
  }
}

TEST(TerminalHandoverTest, AnEmulatorThatTookTheLinkCountsWhateverItsStatus) {
  // Some emulators end with their command's status: a session that ran and
  // failed is not a reason to open another terminal.
  TakingRunner runner;
  runner.statuses = {255};
  Desktop desktop({"x-terminal-emulator", "xterm"});
  TerminalHandover handover(runner, desktop.situation);
  EXPECT_TRUE(handover.hand_over(kLink));
  EXPECT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.taken.link, kLink);
}

TEST(TerminalHandoverTest, NoEmulatorOrNotWantedStartsNothingAndWritesNothing) {
  Desktop none({});
  FakeProcessRunner runner;
  EXPECT_FALSE(TerminalHandover(runner, none.situation).hand_over(kLink));

  Desktop with_terminal({"xterm"});
  with_terminal.situation.has_terminal = true;
  EXPECT_FALSE(TerminalHandover(runner, with_terminal.situation).hand_over(kLink));

  EXPECT_TRUE(runner.runs.empty());
  EXPECT_TRUE(none.folders().empty());
  EXPECT_TRUE(with_terminal.folders().empty());
}

TEST(TerminalHandoverTest, TakingRefusesWhatIsNotAPrivateHandOverFile) {
  struct {
    const char* what;
    std::string (*make)(const TempDir& dir);  // the path to take
    bool removed;                             // whether the file is gone after
  } cases[] = {
      {"a relative path", [](const TempDir&) { return std::string("gatehop-link.x/link"); }, false},
      {"another file name",
       [](const TempDir& d) { return d.write("gatehop-link.a/secret", kLink).string(); }, false},
      {"another folder name",
       [](const TempDir& d) { return d.write("elsewhere/link", kLink).string(); }, false},
      {"a folder others can read",
       [](const TempDir& d) {
         auto file = d.write("gatehop-link.b/link", kLink);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec);
         return file.string();
       },
       false},
      {"a file others can read",
       [](const TempDir& d) {
         auto file = d.write("gatehop-link.c/link", kLink);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::others_read);
         fs::permissions(file.parent_path(), fs::perms::owner_all);
         return file.string();
       },
       false},
      {"a symbolic link",
       [](const TempDir& d) {
         auto target = d.write("target", kLink);
         fs::create_directory(d.path() / "gatehop-link.d");
         fs::permissions(d.path() / "gatehop-link.d", fs::perms::owner_all);
         fs::create_symlink(target, d.path() / "gatehop-link.d/link");
         return (d.path() / "gatehop-link.d/link").string();
       },
       false},
      {"a second name of another file",
       [](const TempDir& d) {
         auto target = d.write("target", kLink);
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_directory(d.path() / "gatehop-link.e");
         fs::permissions(d.path() / "gatehop-link.e", fs::perms::owner_all);
         fs::create_hard_link(target, d.path() / "gatehop-link.e/link");
         return (d.path() / "gatehop-link.e/link").string();
       },
       false},
      {"a missing file",
       [](const TempDir& d) {
         fs::create_directory(d.path() / "gatehop-link.f");
         fs::permissions(d.path() / "gatehop-link.f", fs::perms::owner_all);
         return (d.path() / "gatehop-link.f/link").string();
       },
       false},
      {"an empty file",
       [](const TempDir& d) {
         auto file = d.write("gatehop-link.g/link", "");
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(file.parent_path(), fs::perms::owner_all);
         return file.string();
       },
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = c.make(dir);
    bool existed = fs::exists(fs::symlink_status(path));
    EXPECT_EQ(fakes::fatal_message_of([&] { take_handed_over_link(path); }),
              "the link handed over to the terminal is gone or not private")
        << c.what;
    if (existed) {
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed) << c.what;
    }
  }
}

TEST(TerminalHandoverTest, OnlyAnSshLoginIsHandedOverAndBeforeAnyCheckout) {
  for (const char* type : {"linux", "windows"}) {
    LoginWorld w;
    w.target["target_type"] = type;
    w.serve();
    Desktop desktop({"x-terminal-emulator"});
    TakingRunner terminals;
    // While the file waits, the run's journal lists it: a run killed now
    // leaves it to the next one.
    std::vector<std::string> journal_files;
    terminals.on_take = [&](const std::string&) {
      for (const auto& entry : RunJournal(RunJournal::default_dir()).entries()) {
        journal_files.insert(journal_files.end(), entry.files.begin(), entry.files.end());
      }
    };
    TerminalHandover handover(terminals, desktop.situation);
    const std::string link = fakes::kAccountLink;
    AnswerKeepingHttpClient answers(w.http);
    LinuxCommand command(answers, w.runner, w.fatal.dialogs);
    command.read_records(parse_args(link));
    bool handed_over = hand_over_login(command, handover, link, &answers);
    if (!handed_over) command.check_out_if_asked();
    EXPECT_EQ(handed_over, std::string(type) == "linux") << type;
    EXPECT_EQ(terminals.runs.size(), handed_over ? 1u : 0u) << type;
    EXPECT_EQ(w.http.requests_for("POST", fakes::kCheckoutPath).size(), handed_over ? 0u : 1u)
        << type;
    if (handed_over) {
      EXPECT_EQ(terminals.taken.link, fakes::kAccountLink);
      EXPECT_EQ(journal_files, std::vector<std::string>{terminals.runs[0].argv.back()});
      // The four reads, which the run in the terminal need not make again.
      auto kept = parse_kept_answers(terminals.taken.answers);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->size(), 4u);
      EXPECT_EQ(w.http.calls().size(), 4u);
    }
    command.release();
    EXPECT_TRUE(RunJournal(RunJournal::default_dir()).entries().empty()) << type;
  }
}

}  // namespace
}  // namespace gatehop
