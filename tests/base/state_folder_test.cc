#include "base/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

TEST(StateFolderTest, FollowsTheBaseDirectorySpecification) {
  struct {
    const char* xdg_state_home;
    std::string path;
  } cases[] = {
      {nullptr, "/home/alice/.local/state/vexo"},
      {"", "/home/alice/.local/state/vexo"},
      {"/var/state/alice", "/var/state/alice/vexo"},
      // A relative value is invalid and ignored.
      {"state", "/home/alice/.local/state/vexo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_folder_path(c.xdg_state_home, "/home/alice"), c.path)
        << (c.xdg_state_home ? c.xdg_state_home : "(unset)");
  }
  EXPECT_EQ(state_folder_path(nullptr, ""), "");
  EXPECT_EQ(state_folder_path("/run/state", ""), "/run/state/vexo");
  auto refused = open_private_folder("");
  ASSERT_FALSE(refused);
}

// What one run keeps for the next is read back only from a private file of
// the user's own: one others can read or write, a link or a folder is as
// good as none.
TEST(StateFolderTest, KeptFilesAreReadOnlyWhenPrivate) {
  fakes::TempDir dir;
  auto folder = open_private_folder(dir.path().string() + "/vexo");
  ASSERT_TRUE(folder) << folder.error();
  int fd = folder->get();
  const std::string vexo = dir.path().string() + "/vexo/";
  EXPECT_EQ(read_kept_file(fd, "kept", 100), "");
  replace_kept_file(fd, "kept", "first");
  replace_kept_file(fd, "kept", "second");
  EXPECT_EQ(read_kept_file(fd, "kept", 100), "second");
  struct stat info;
  ASSERT_EQ(stat((vexo + "kept").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_kept_file(fd, "kept", 3), "");  // over the limit

  ASSERT_EQ(chmod((vexo + "kept").c_str(), 0644), 0);
  EXPECT_EQ(read_kept_file(fd, "kept", 100), "");
  ASSERT_EQ(symlink((vexo + "other").c_str(), (vexo + "link").c_str()), 0);
  replace_kept_file(fd, "other", "other");
  EXPECT_EQ(read_kept_file(fd, "other", 100), "other");
  EXPECT_EQ(read_kept_file(fd, "link", 100), "");
  ASSERT_EQ(mkdir((vexo + "folder").c_str(), 0700), 0);
  EXPECT_EQ(read_kept_file(fd, "folder", 100), "");
}

}  // namespace
}  // namespace gatehop
