/*
 * Checks append_to_log against real files in a temporary folder: what it writes, the modes it
 * leaves, when it rotates and what it refuses to touch. It returns an empty string on success and
 * a reason otherwise, so the refusal tests look at both that text and the state of the disk
 * afterwards.
 */
#include "support/log_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is reported as itself and not as its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LogFileTest, MakesAPrivateFolderAndFileAndAppends) {
  fakes::TempDir tmp;
  fs::path folder = tmp.path() / "state" / "vexo";
  EXPECT_EQ(append_to_log(folder, "first\n"), "");
  EXPECT_EQ(append_to_log(folder, "second\n"), "");
  EXPECT_EQ(fakes::read_file(folder / kLogFileName), "first\nsecond\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  // The parent created on the way is private as well, not just the last folder.
  EXPECT_EQ(mode_of(tmp.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(folder / kLogFileName), 0600u);
}

TEST(LogFileTest, KeepsOneRotatedFileUnderTheCap) {
  fakes::TempDir tmp;
  std::string block(40, 'a');
  block.back() = '\n';
  // With 40-byte blocks, two make 80 bytes and a third would make 120, so the file rotates before
  // blocks 3, 5 and 7.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(append_to_log(tmp.str(), block, 100), "");
  // 2 blocks fit under 100 bytes: 7 blocks leave 1 in the file, 2 rotated.
  EXPECT_EQ(fakes::read_file(tmp.path() / kLogFileName), block);
  // Two blocks and not six: each rotation replaces the earlier rotated file.
  EXPECT_EQ(fakes::read_file(tmp.path() / kRotatedLogFileName), block + block);
  EXPECT_EQ(mode_of(tmp.path() / kLogFileName), 0600u);
  // A block larger than the cap still goes in, alone.
  std::string big(150, 'b');
  ASSERT_EQ(append_to_log(tmp.str(), big, 100), "");
  EXPECT_EQ(fakes::read_file(tmp.path() / kLogFileName), big);
}

TEST(LogFileTest, NarrowsWhatOthersCouldReach) {
  fakes::TempDir tmp;
  fs::path folder = tmp.path() / "vexo";
  fs::create_directory(folder);
  // Set outright because the mode given by create_directory depends on the umask.
  chmod(folder.c_str(), 0755);
  // The literal name has to match kLogFileName, which the chmod and the checks below use.
  tmp.write("vexo/gatehop.log", "old\n");
  chmod((folder / kLogFileName).c_str(), 0644);
  EXPECT_EQ(append_to_log(folder, "new\n"), "");
  EXPECT_EQ(fakes::read_file(folder / kLogFileName), "old\nnew\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / kLogFileName), 0600u);
}

TEST(LogFileTest, FollowsNoLinkAndWritesNothingOfAnotherUser) {
  struct Case {
    std::string what;
    // Runs before the append. The folder does not exist yet, while elsewhere already holds the
    // victim file.
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> arrange;
    bool root_only;
  } cases[] = {
      {"the log a link to another file",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(folder);
         fs::create_symlink(elsewhere / "victim", folder / kLogFileName);
       }, false},
      {"the log a second (hard) link of another file",
       [](const fs::path& folder, const fs::path& elsewhere) {
         // A hard link looks like a regular file of the right owner; its link count of 2 gives it
         // away.
         fs::create_directories(folder);
         fs::create_hard_link(elsewhere / "victim", folder / kLogFileName);
       }, false},
      {"the folder a link to another folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(folder.parent_path());
         fs::create_symlink(elsewhere, folder);
       }, false},
      {"the log a folder",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder / kLogFileName);
       }, false},
      {"the log another user's",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         std::ofstream(folder / kLogFileName) << "theirs\n";
         // A failed ASSERT leaves only this lambda, so the loop body still carries on after it.
         ASSERT_EQ(chown((folder / kLogFileName).c_str(), 4321, 4321), 0);
       }, true},
      {"the folder another user's",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ASSERT_EQ(chown(folder.c_str(), 4321, 4321), 0);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user needs root, so these cases are passed over in ordinary runs.
    if (c.root_only && geteuid() != 0) continue;
    fakes::TempDir tmp;
    fs::path folder = tmp.path() / "state" / "vexo";
    fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "victim") << "victim\n";
    // A known wide mode makes it visible if the log's narrowing to 0600 reached the victim through
    // a link.
    chmod((elsewhere / "victim").c_str(), 0644);
    c.arrange(folder, elsewhere);
    EXPECT_NE(append_to_log(folder, "block\n"), "");
    EXPECT_EQ(fakes::read_file(elsewhere / "victim"), "victim\n");
    EXPECT_EQ(mode_of(elsewhere / "victim"), 0644u);
    // Catches a log created through the linked folder, where the victim itself would stay
    // unchanged.
    EXPECT_FALSE(fs::exists(elsewhere / kLogFileName));
    std::error_code ec;
    // symlink_status does not follow a link in the log's place, so this looks only at a real file
    // there, such as another user's log.
    if (fs::is_regular_file(fs::symlink_status(folder / kLogFileName, ec))) {
      EXPECT_EQ(fakes::read_file(folder / kLogFileName).find("block"), std::string::npos);
    }
  }
}

// A FIFO in the log's place is not written, and does not hold the launcher
// up when nothing reads it (the alarm ends a run that would wait for ever).
TEST(LogFileTest, AFifoIsNeitherWaitedForNorWritten) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    fakes::TempDir tmp;
    ASSERT_EQ(mkfifo((tmp.path() / kLogFileName).c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open at once although there is no writer.
    int read_end = reader ? open((tmp.path() / kLogFileName).c_str(), O_RDONLY | O_NONBLOCK) : -1;
    alarm(20);
    // Without a reader, a non-blocking open for writing fails with ENXIO, whose text is expected
    // here. With a reader the open succeeds, and the file type is what stops the write.
    EXPECT_EQ(append_to_log(tmp.str(), "block\n"),
              reader ? std::string(kLogFileName) + " is not a regular file"
                     : std::string("cannot open ") + kLogFileName + ": No such device or address");
    alarm(0);
    if (reader) {
      char buffer[16];
      // Zero means end of file: nothing was written and no writer still holds the FIFO. Leftover
      // data would give a positive count, an open writer -1.
      EXPECT_EQ(read(read_end, buffer, sizeof buffer), 0);
      close(read_end);
    }
  }
}

}  // namespace
}  // namespace gatehop
