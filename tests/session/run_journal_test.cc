#include "session/run_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/scoped_child.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

using fakes::ScopedChild;
using fakes::TempDir;

JournalEntry holding(pid_t pid, unsigned long long start) {
  return JournalEntry{.pid = pid, .start = start, .time = 0, .origin = "https://vault:443",
                   .account_id = "7", .target_id = "42", .holds = true,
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
  EXPECT_EQ(entries[0].account_id, "7");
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
  RunJournal journal(dir.str());
  ASSERT_TRUE(journal.save(holding(4242, 77)));
  ASSERT_EQ(journal.entries().size(), 1u);
  std::string good = dir.str() + "/4242-77.json";
  std::filesystem::copy_file(good, dir.path() / "4243-77.json");  // renamed by hand
  dir.write("not-json.json", "{");
  dir.write("missing-fields.json", R"({"pid": 5})");
  dir.write("4244-1.json", R"({"pid": -1, "start": 1})");
  dir.write("unrelated.txt", "x");
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pid, 4242);
  EXPECT_EQ(entries[0].files, holding(4242, 77).files);
}

}  // namespace
}  // namespace gatehop
