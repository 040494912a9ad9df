#include "ssh/known_hosts.h"

#include <gtest/gtest.h>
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

TEST(KnownHostsTest, ParseKeepsThreeFieldLinesInFirstSeenOrder) {
  struct {
    std::string what;
    std::string text;
    KnownHostsMap map;
  } cases[] = {
      {"empty", "", {}},
      {"one line", "web01 ssh-rsa AAA\n", {{"web01 ssh-rsa", "AAA"}}},
      {"no final line end", "web01 ssh-rsa AAA", {{"web01 ssh-rsa", "AAA"}}},
      {"runs of spaces and tabs", "  web01 \t ssh-rsa   AAA \r\n", {{"web01 ssh-rsa", "AAA"}}},
      {"later line replaces the key in the first one's place",
       "a t k1\nb t k\na t k2\n",
       {{"a t", "k2"}, {"b t", "k"}}},
      {"two key types for one host", "a t1 k\na t2 k\n", {{"a t1", "k"}, {"a t2", "k"}}},
      {"lines of other field counts dropped",
       "\n@cert-authority a t k\na t k # note\nlonely\na b\nb t k\n",
       {{"b t", "k"}}},
      {"any three fields stay: hashed hosts, comments of three words",
       "|1|c2FsdA==|aGFzaA== ssh-rsa AAA\n# pinned keys\n",
       {{"|1|c2FsdA==|aGFzaA== ssh-rsa", "AAA"}, {"# pinned", "keys"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_known_hosts(c.text), c.map);
  }
}

TEST(KnownHostsTest, RenderWritesOneLinePerEntry) {
  EXPECT_EQ(render_known_hosts({}), "");
  EXPECT_EQ(render_known_hosts({{"a t", "k1"}, {"b t", "k2"}}), "a t k1\nb t k2\n");
}

class AddHostKeyTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "sub/dir/known_hosts"; }
  void add(const std::string& host, const std::string& type, const std::string& key) {
    add_host_key_to_file(file().string(), host, type, key);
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

TEST_F(AddHostKeyTest, RewritesExistingFiles) {
  struct {
    std::string what;
    std::string before;
    std::string host, type, key;
    std::string after;
  } cases[] = {
      {"empty file", "", "h", "t", "k", "h t k\n"},
      {"new key replaces in place", "a t k\nh t old\nb t k\n", "h", "t", "new",
       "a t k\nh t new\nb t k\n"},
      {"second key type goes last", "h t1 k1\nb t k\n", "h", "t2", "k2",
       "h t1 k1\nb t k\nh t2 k2\n"},
      {"duplicates merge in the first place, later key wins", "h t k1\nb t k\nh t k2\n", "c", "t",
       "k", "h t k2\nb t k\nc t k\n"},
      {"junk dropped, whitespace normalised", "\n# a comment line\na\t t   k\n@revoked x y z\n",
       "h", "t", "k", "a t k\nh t k\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.before);
    add(c.host, c.type, c.key);
    EXPECT_EQ(read_file(file()), c.after);
  }
}

TEST_F(AddHostKeyTest, SamePairLeavesTheFileUntouched) {
  // Odd spacing and junk stay: the file is not even rewritten.
  const std::string text = "junk line here now\nh\tt   k\n";
  write(text);
  auto old_time = fs::last_write_time(file()) - std::chrono::hours(1);
  fs::last_write_time(file(), old_time);
  add("h", "t", "k");
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(fs::last_write_time(file()), old_time);
}

TEST_F(AddHostKeyTest, UnreadableOrUnwritablePlacesFail) {
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_THROW(add("h", "t", "k"), Failure);

  TempDir other;
  other.write("blocker", "a file where a folder should be");
  EXPECT_THROW(add_host_key_to_file((other.path() / "blocker/known_hosts").string(), "h", "t", "k"),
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
