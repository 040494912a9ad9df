#include "session/run_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/state_folder.h"
#include "fakes/scoped_child.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

using fakes::ScopedChild;
using fakes::TempDir;

JournalEntry holding(pid_t pid, unsigned long long start) {
  return JournalEntry{.pid = pid, .start = start, .subject = {.origin = "https://vault:443",
                   .account_id = "7", .target_id = "42"}, .holds = true,
                   .files = {"/home/u/.config/vexo/known_hosts.AbC123"}};
}

TEST(RunJournalTest, EntriesAreWrittenPrivatelyAndRemovedWhenEmpty) {
  TempDir dir;
  RunJournal journal((dir.path() / "state/vexo/runs").string());
  const JournalEntry self = RunJournal::record_of_this_run();
  JournalEntry mine = holding(self.pid, self.start);
  mine.files.clear();
  EXPECT_TRUE(journal.entries().empty());  // no folder yet
  ASSERT_TRUE(journal.save(mine));

  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pid, getpid());
  EXPECT_EQ(entries[0].subject.account_id, "7");
  EXPECT_TRUE(entries[0].holds);
  EXPECT_TRUE(run_is_live(entries[0]));
  for (const char* folder : {"state/vexo", "state/vexo/runs"}) {
    EXPECT_EQ(std::filesystem::status(dir.path() / folder).permissions(),
              std::filesystem::perms::owner_all)
        << folder;
  }
  for (const auto& file : std::filesystem::directory_iterator(journal.dir())) {
    EXPECT_EQ(file.status().permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  mine.holds = false;
  ASSERT_TRUE(journal.save(mine));
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_TRUE(std::filesystem::is_empty(journal.dir()));
}

// The journal lives in the state folder and follows its one rule: without a
// home (and no absolute XDG_STATE_HOME) there is no journal, not "/.local".
TEST(RunJournalTest, ItsFolderIsTheStateFoldersOwn) {
  fakes::TempDir state;
  struct {
    std::optional<std::string> home, xdg_state_home;
    std::string expected;
  } cases[] = {
      {"/home/alice", std::nullopt, "/home/alice/.local/state/vexo/runs"},
      {"/home/alice", state.str(), state.str() + "/vexo/runs"},
      {"/home/alice", "relative/state", "/home/alice/.local/state/vexo/runs"},
      {"", std::nullopt, ""},
      {"", "relative/state", ""},
      {"", state.str(), state.str() + "/vexo/runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.xdg_state_home.value_or("(unset)"));
    fakes::ScopedEnv home("HOME", c.home);
    fakes::ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home);
    EXPECT_EQ(RunJournal::default_dir(), c.expected);
    EXPECT_EQ(RunJournal::default_dir(),
              state_folder_path().empty() ? "" : state_folder_path() + "/runs");
  }
  RunJournal nowhere("");
  JournalEntry entry = RunJournal::record_of_this_run();
  entry.files = {"/home/alice/.config/vexo/known_hosts.abc"};
  EXPECT_FALSE(nowhere.save(entry));
  EXPECT_TRUE(nowhere.entries().empty());
}

TEST(RunJournalTest, ARunIsLiveOnlyWithItsOwnStartTime) {
  ScopedChild gone("exit 0");
  gone.wait();
  ScopedChild live("exec sleep 600");
  auto start = process_start_time(live.pid());
  ASSERT_TRUE(start);
  struct {
    const char* name;
    JournalEntry record;
    bool live;
  } cases[] = {
      {"this run", RunJournal::record_of_this_run(), true},
      {"a running process", holding(live.pid(), *start), true},
      {"its pid, reused by a later process", holding(live.pid(), *start + 1), false},
      {"a process that has ended", holding(gone.pid(), 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_is_live(c.record), c.live);
  }
}

// Entries are only read, never trusted to name another file: what is not
// a well-formed entry under its own name is skipped.
TEST(RunJournalTest, OnlyWellFormedEntriesUnderTheirOwnNameAreRead) {
  TempDir dir;
  RunJournal journal((dir.path() / "runs").string());
  ASSERT_TRUE(journal.save(holding(4242, 77)));
  ASSERT_EQ(journal.entries().size(), 1u);
  std::string good = dir.str() + "/runs/4242-77.json";
  std::filesystem::copy_file(good, dir.path() / "runs/4243-77.json");  // renamed by hand
  dir.write("runs/not-json.json", "{");
  dir.write("runs/missing-fields.json", R"({"pid": 5})");
  dir.write("runs/4244-1.json", R"({"pid": -1, "start": 1})");
  dir.write("runs/unrelated.txt", "x");
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pid, 4242);
  EXPECT_EQ(entries[0].files, holding(4242, 77).files);
}

// A run killed between writing its entry's temporary file and renaming it
// leaves the temporary behind, which no entry names: the next reading of
// the journal removes it once its run is gone, and only then.
TEST(RunJournalTest, TheTemporaryOfAKilledRunIsRemoved) {
  TempDir dir;
  RunJournal journal((dir.path() / "runs").string());
  ScopedChild gone("exit 0");
  gone.wait();
  const JournalEntry self = RunJournal::record_of_this_run();
  const std::string own = std::to_string(self.pid) + "-" + std::to_string(self.start) + ".json.Ab3dE9";
  const std::string dead = std::to_string(gone.pid()) + "-1.json.x7Y2kQ";
  for (const std::string& name : {own, dead, std::string("12-x.json.abcdef"),
                                  std::string("other.tmp"), std::string("-5.json.abcdef"),
                                  dead + "7", std::to_string(gone.pid()) + "-1.json.a-b.cd"}) {
    dir.write("runs/" + name, "{");
  }
  ASSERT_TRUE(journal.save(holding(4242, 77)));
  EXPECT_EQ(journal.entries().size(), 1u);
  std::set<std::string> left;
  for (const auto& file : std::filesystem::directory_iterator(journal.dir())) {
    left.insert(file.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{own, "12-x.json.abcdef", "other.tmp", "-5.json.abcdef",
                                         dead + "7", std::to_string(gone.pid()) + "-1.json.a-b.cd",
                                         "4242-77.json"}));
}

// An id far beyond any vault's is left out of the entry, so that the entry
// stays readable and a later run still checks the hold in; an account id
// that long takes the hold with it, but the run's files stay listed.
TEST(RunJournalTest, OversizedIdsAreLeftOutAndWhatIsWrittenIsRead) {
  TempDir dir;
  RunJournal journal((dir.path() / "runs").string());
  JournalEntry long_target = holding(4242, 77);
  long_target.subject.target_id = std::string(17 * 1024, '4');
  ASSERT_TRUE(journal.save(long_target));
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].holds);
  EXPECT_EQ(entries[0].subject.account_id, "7");
  EXPECT_EQ(entries[0].subject.target_id, "");

  JournalEntry long_account = holding(4243, 77);
  long_account.subject.account_id = std::string(17 * 1024, '7');
  ASSERT_TRUE(journal.save(long_account));
  long_account.files.clear();
  EXPECT_FALSE(journal.save(long_account));  // nothing left to keep
  ASSERT_EQ(journal.entries().size(), 1u);

  // An entry that would be larger than a reader takes is not written.
  JournalEntry many_files = holding(4244, 77);
  many_files.files.assign(8, "/home/u/" + std::string(4000, 'f'));
  EXPECT_FALSE(journal.save(many_files));
  EXPECT_EQ(journal.entries().size(), 1u);
}

// In a shared XDG_STATE_HOME another user may have made the folders first:
// their folder is neither read nor written, as the support log's is not.
TEST(RunJournalTest, AnotherUsersFolderIsNeitherReadNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  constexpr uid_t kOther = 65534;
  struct {
    std::string what;
    std::string owned_by_other;  // below the temporary folder
  } cases[] = {{"vexo/runs", "vexo/runs"}, {"vexo", "vexo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "vexo/runs");
    RunJournal journal((dir.path() / "vexo/runs").string());
    // An entry of this user's, planted there: not listed.
    ASSERT_TRUE(journal.save(holding(4242, 77)));
    ASSERT_EQ(journal.entries().size(), 1u);
    for (const char* folder : {"vexo", "vexo/runs"}) {
      chmod((dir.path() / folder).c_str(), 0777);
      if (std::string(folder).starts_with(c.owned_by_other)) {
        ASSERT_EQ(chown((dir.path() / folder).c_str(), kOther, kOther), 0);
      }
    }
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(journal.save(holding(4243, 77)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "vexo/runs/4243-77.json"));
    journal.forget(holding(4242, 77));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "vexo/runs/4242-77.json"));
  }
  // A symbolic link in the folder's place is not followed.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "vexo/elsewhere");
  std::filesystem::create_directory_symlink("elsewhere", dir.path() / "vexo/runs");
  RunJournal journal((dir.path() / "vexo/runs").string());
  EXPECT_FALSE(journal.save(holding(4242, 77)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "vexo/elsewhere"));
}

}  // namespace
}  // namespace gatehop
