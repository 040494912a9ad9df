#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

TEST(ReadWholeFileTest, RegularFilesOnly) {
  fakes::TempDir dir;
  std::string big(20000, 'x');
  big += std::string("\0\xff end", 6);
  auto file = dir.write("big", big);
  auto empty = dir.write("empty", "");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(file, dir.path() / "link");

  EXPECT_EQ(read_whole_file(file.string()), big);
  EXPECT_EQ(read_whole_file(empty.string()), "");
  EXPECT_EQ(read_whole_file((dir.path() / "link").string()), big);
  EXPECT_EQ(read_whole_file((dir.path() / "folder").string()), std::nullopt);
  EXPECT_EQ(read_whole_file((dir.path() / "missing").string()), std::nullopt);
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    EXPECT_EQ(read_whole_file(file.string()), std::nullopt);
  }
}

// Settings and configuration files: a regular file of at most the limit,
// status from the descriptor read. A FIFO must not hang the open.
TEST(ReadSmallFileTest, RegularFilesUpToTheLimit) {
  fakes::TempDir dir;
  auto at_limit = dir.write("at_limit", std::string(kMaxSmallFileSize, 'a'));
  auto over = dir.write("over", std::string(kMaxSmallFileSize + 1, 'a'));
  auto small = dir.write("small", "K=v\n");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(small, dir.path() / "link");
  struct {
    std::string name;
    bool follow_link;
    std::variant<std::size_t, ReadProblem> expected;  // the size read, or the problem
  } cases[] = {
      {"small", false, std::size_t{4}},
      {"at_limit", true, kMaxSmallFileSize},
      {"over", true, ReadProblem::too_large},
      {"fifo", true, ReadProblem::not_regular},
      {"folder", true, ReadProblem::not_regular},
      {"link", true, std::size_t{4}},
      {"link", false, ReadProblem::not_regular},
      {"missing", true, ReadProblem::missing},
      {"small/below", true, ReadProblem::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.follow_link ? "" : " (no link)"));
    auto read = read_small_file((dir.path() / c.name).string(), kMaxSmallFileSize, c.follow_link);
    if (const auto* size = std::get_if<std::size_t>(&c.expected)) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->text.size(), *size);
      EXPECT_TRUE(S_ISREG(read->info.st_mode));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::get<ReadProblem>(c.expected));
    }
  }
}

// A file whose size the kernel does not tell (or one that grows while read)
// is still held to the limit.
TEST(ReadSmallFileTest, LimitHoldsWhenTheSizeIsNotReported) {
  auto read = read_small_file("/proc/self/maps", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ReadProblem::too_large);
  auto whole = read_small_file("/proc/self/maps", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->text.size(), 16u);
}

}  // namespace
}  // namespace gatehop
