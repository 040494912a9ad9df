#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace gatehop
