#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/failure.h"
#include "fakes/login_world.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TempDir;

class AddHostKeyTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "sub/dir/known_hosts"; }
  void add(const std::string& host, const std::string& type, const std::string& key) {
    pin_host_key(file().string(), host, type, key);
  }
  void write(const std::string& text) { dir.write("sub/dir/known_hosts", text); }

  TempDir dir;
};

TEST_F(AddHostKeyTest, CreatesFoldersAndTheFile) {
  add("web01", "ssh-ed25519", "AAA");
  EXPECT_EQ(read_file(file()), "web01 ssh-ed25519 AAA\n");
  // Only the file: the temporary it was written through is gone.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Whatever the file held, it holds the one pin afterwards: the same pair
// again (a second build of the run) writes the same line.
TEST_F(AddHostKeyTest, TheFileHoldsTheOnePin) {
  for (const std::string before : {"", "h t k\n", "a t k\nh t old\n"}) {
    SCOPED_TRACE(before);
    write(before);
    add("h", "t", "k");
    EXPECT_EQ(read_file(file()), "h t k\n");
  }
}

TEST_F(AddHostKeyTest, UnreadableOrUnwritablePlacesFail) {
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_THROW(add("h", "t", "k"), Failure);

  TempDir other;
  other.write("blocker", "a file where a folder should be");
  EXPECT_THROW(pin_host_key((other.path() / "blocker/known_hosts").string(), "h", "t", "k"),
               Failure);
}

TEST(RemoveKnownHostsTest, MissingFileIsFine) {
  TempDir dir;
  auto path = dir.write("known_hosts", "h t k\n");
  remove_known_hosts_file(path.string());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NO_THROW(remove_known_hosts_file(path.string()));
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

// Each run gets a file of its own, private, in a folder made private.
TEST(PinFileTest, OneFreshPrivateFilePerRun) {
  TempDir home;
  std::string dir = home.str() + "/.config/vexo";
  std::string first = create_pin_file(dir);
  std::string second = create_pin_file(dir);
  EXPECT_NE(first, second);
  for (const auto& path : {first, second}) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("known_hosts."));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  home.write("blocker", "a file where the folder should be");
  EXPECT_THROW(create_pin_file(home.str() + "/blocker/vexo"), Failure);
}

// The name of each file is told before the file exists, so that a run
// killed in between has it in its journal all the same; the one made is the
// one told, and a failure takes the name back.
TEST(PinFileTest, TheNameIsAnnouncedBeforeTheFileIsMade) {
  TempDir home;
  std::string dir = home.str() + "/.config/vexo";
  struct {
    const char* name;
    std::function<std::string(const FileAnnouncer&)> make;
  } cases[] = {
      {"pinned file", [&](const FileAnnouncer& a) { return create_pin_file(dir, a); }},
      {"private file",
       [&](const FileAnnouncer& a) { return create_private_file(dir, "ssh_config", "x\n", a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, bool>> told;
    std::string path = c.make([&](const std::string& p) { told.emplace_back(p, fs::exists(p)); });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(path, false));
    EXPECT_TRUE(fs::exists(path));
  }
  home.write("blocker", "a file where the folder should be");
  std::vector<std::string> told;
  EXPECT_THROW(create_private_file(home.str() + "/blocker", "ssh_config", "x",
                                   [&](const std::string& p) { told.push_back(p); }),
               Failure);
  EXPECT_TRUE(told.empty() || told.back().empty());
}

// A relative HOME still gives ssh an absolute path.
TEST(PinFileTest, PathIsAbsolute) {
  TempDir home;
  fakes::ScopedCwd cwd(home.path());
  std::string path = create_pin_file("rel/.config/vexo");
  EXPECT_EQ(path, (home.path() / "rel/.config/vexo").string() + path.substr(path.rfind('/')));
}

// finish removes this run's file and nothing else in the folder.
TEST(PinFileTest, FinishRemovesOnlyThisRunsFile) {
  fakes::LoginWorld w;
  w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAA"}}};
  w.home.write(".config/vexo/gatehop_default.conf", "[SSH CLIENT]\n");
  w.home.write(".config/vexo/known_hosts.other1", "web01 ssh-ed25519 BBBB\n");
  auto command = w.prepare();
  command->build();
  std::string pin = command->pin_path();
  EXPECT_EQ(read_file(pin), "web01 ssh-ed25519 AAAA\n");
  command->finish();
  EXPECT_FALSE(fs::exists(pin));
  EXPECT_TRUE(fs::exists(w.config_dir() / "known_hosts.other1"));
  EXPECT_TRUE(fs::exists(w.config_dir() / "gatehop_default.conf"));
}

}  // namespace
}  // namespace gatehop
