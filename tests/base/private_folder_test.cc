#include "base/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TempDir;

std::string opened(const std::string& path) {
  auto folder = PrivateFolder::open(path);
  return folder ? "ok" : folder.error();
}

TEST(PrivateFolderTest, OpensOnlyAFolderOfTheUsersThatNoOneElseMayWrite) {
  TempDir dir;
  const std::string refused = ": it is not the user's own or others may write in it";
  fs::create_directories(dir.path() / "mine");
  fs::create_directories(dir.path() / "group");
  chmod((dir.path() / "group").c_str(), 0770);
  fs::create_directories(dir.path() / "theirs");
  ASSERT_EQ(chown((dir.path() / "theirs").c_str(), 65534, 65534), geteuid() == 0 ? 0 : -1);
  dir.write("file", "");
  struct {
    std::string name, expected;
  } cases[] = {
      {"mine", "ok"},
      {"made/on/the/way", "ok"},
      {"group", "refusing the folder " + dir.str() + "/group" + refused},
      {"file", "cannot create the folder " + dir.str() + "/file"},
      {"file/below", "cannot create the folder " + dir.str() + "/file/below"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opened(dir.str() + "/" + c.name), c.expected);
  }
  if (geteuid() == 0) {
    EXPECT_EQ(opened(dir.str() + "/theirs"), "refusing the folder " + dir.str() + "/theirs" + refused);
  }
  EXPECT_EQ(fs::status(dir.path() / "made/on/the/way").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "made").permissions(), fs::perms::owner_all);
  EXPECT_EQ(opened("relative/path"), "cannot create the folder relative/path");
}

// A link the user keeps in the folder's place is followed once; the files
// are made in the folder it names, and named by the path as given.
TEST(PrivateFolderTest, ALinkInTheFoldersPlaceIsFollowedOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "dotfiles/vexo");
  fs::create_directory_symlink(dir.path() / "dotfiles/vexo", dir.path() / "vexo");
  auto folder = PrivateFolder::open(dir.str() + "/vexo");
  ASSERT_TRUE(folder) << folder.error();
  auto& vexo = *folder;
  auto name = vexo.create_file("known_hosts.", "", "h t k\n");
  ASSERT_TRUE(name);
  EXPECT_EQ(vexo.path_of(*name), dir.str() + "/vexo/" + *name);
  EXPECT_EQ(read_file(dir.path() / "dotfiles/vexo" / *name), "h t k\n");

  fs::create_directories(dir.path() / "open");
  chmod((dir.path() / "open").c_str(), 0777);
  fs::create_directory_symlink(dir.path() / "open", dir.path() / "to-open");
  EXPECT_NE(opened(dir.str() + "/to-open"), "ok");
}

// A commit replaces what has the name, a link included, without writing
// through it, and leaves no temporary behind.
TEST(PrivateFolderTest, ACommitReplacesTheNameWhole) {
  TempDir dir, elsewhere;
  auto target = elsewhere.write("target", "untouched");
  fs::create_symlink(target, dir.path() / "entry");
  auto folder = PrivateFolder::open(dir.str());
  ASSERT_TRUE(folder) << folder.error();
  auto& own = *folder;
  ASSERT_TRUE(own.commit_file("entry", "new text"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "entry"));
  EXPECT_EQ(read_file(dir.path() / "entry"), "new text");
  EXPECT_EQ(read_file(target), "untouched");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  own.remove_file("entry");
  own.remove_file("entry");
  EXPECT_FALSE(fs::exists(dir.path() / "entry"));
}

TEST(PrivateFolderTest, UniqueFilesAreNewAndPrivate) {
  TempDir dir;
  UniqueFd fd(open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto name = create_unique_file_at(fd.get(), "p.", ".s", std::to_string(i));
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with("p.") && name->ends_with(".s")) << *name;
    EXPECT_EQ(read_file(dir.path() / *name), std::to_string(i));
    EXPECT_EQ(fs::symlink_status(dir.path() / *name).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    names.insert(*name);
  }
  EXPECT_EQ(names.size(), 50u);
  UniqueFd not_a_folder;
  EXPECT_FALSE(create_unique_file_at(not_a_folder.get(), "p.", "", "x"));
}

}  // namespace
}  // namespace gatehop
