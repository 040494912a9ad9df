#include "session/run_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "fakes/login_world.h"
#include "fakes/temp_dir.h"
#include "ssh/known_hosts.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TempDir;

int entries_in(const fs::path& dir) {
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  return entries;
}

// Every kind of file is listed before it is made: a run killed between the
// two leaves a journal that names it, never a file no journal names. A file
// that cannot be made is taken off the list again.
TEST(RunFilesTest, EachFileIsListedBeforeItIsMade) {
  TempDir dir;
  RunFiles files((dir.path() / "vexo").string());
  for (RunFile kind : {RunFile::pin, RunFile::ssh_config, RunFile::identity,
                       RunFile::rdp_connection}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::pair<std::string, bool>> listed;
    std::string path = files.create(kind, "text\n", [&] {
      const std::string& now = files.path(kind);
      listed.emplace_back(now, fs::exists(now));
    });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], std::make_pair(path, false));
    EXPECT_EQ(read_file(path), "text\n");
  }
  dir.write("blocker", "a file where the folder should be");
  RunFiles blocked((dir.path() / "blocker").string());
  int calls = 0;
  EXPECT_THROW(blocked.create(RunFile::ssh_config, "x", [&] { ++calls; }), Failure);
  EXPECT_TRUE(blocked.paths().empty());
}

// The pin is made empty, then holds its one line, written through a
// temporary that is gone afterwards; a second build writes the same line.
TEST(RunFilesTest, ThePinnedFileHoldsTheOnePin) {
  TempDir dir;
  RunFiles files((dir.path() / "sub/dir").string());
  std::string pin = files.create(RunFile::pin, "");
  EXPECT_EQ(read_file(pin), "");
  for (int build = 0; build < 2; ++build) {
    files.replace(RunFile::pin, known_hosts_line("web01", "ssh-ed25519", "AAA"));
    EXPECT_EQ(read_file(pin), "web01 ssh-ed25519 AAA\n");
    EXPECT_EQ(entries_in(dir.path() / "sub/dir"), 1);
  }
  EXPECT_EQ(files.path(RunFile::pin), pin);
}

// Each run gets files of its own, private, in a folder made private.
TEST(RunFilesTest, OneFreshPrivateFilePerRunAndKind) {
  TempDir home;
  std::string dir = home.str() + "/.config/vexo";
  RunFiles first(dir), second(dir);
  struct {
    RunFile kind;
    std::string prefix, suffix;
  } kinds[] = {{RunFile::pin, "known_hosts.", ""},
               {RunFile::ssh_config, "ssh_config.", ""},
               {RunFile::identity, "identity.", ""},
               {RunFile::rdp_connection, "login.", ".rdp"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.prefix);
    std::string a = first.create(kind.kind, "text");
    std::string b = second.create(kind.kind, "text");
    EXPECT_NE(a, b);
    for (const auto& path : {a, b}) {
      std::string name = fs::path(path).filename().string();
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
      EXPECT_TRUE(name.starts_with(kind.prefix) && name.ends_with(kind.suffix)) << name;
      EXPECT_EQ(name.size(), kind.prefix.size() + 6 + kind.suffix.size()) << name;
      EXPECT_EQ(read_file(path), "text");
      EXPECT_EQ(fs::symlink_status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_TRUE(RunFiles::is_run_file(dir, path));
    }
    // A second file of a kind replaces the run's first.
    std::string again = first.create(kind.kind, "again");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read_file(again), "again");
  }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(first.paths().size(), 4u);
  first.remove_all();
  EXPECT_TRUE(first.paths().empty());
  EXPECT_EQ(entries_in(dir), 4);  // the second run's
  // Removing files that are gone already is fine.
  for (const auto& path : second.paths()) fs::remove(path);
  EXPECT_NO_THROW(second.remove_all());
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(RunFilesTest, PlacesWhereNoFileCanBeMadeFail) {
  TempDir home;
  home.write("blocker", "a file where the folder should be");
  RunFiles under_a_file(home.str() + "/blocker/vexo");
  EXPECT_THROW(under_a_file.create(RunFile::pin, ""), Failure);

  fs::create_directories(home.path() / "open");
  chmod((home.path() / "open").c_str(), 0777);
  RunFiles open((home.path() / "open").string());
  try {
    open.create(RunFile::ssh_config, "User x\n");
    ADD_FAILURE() << "a folder others may write in was used";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "refusing the folder " + (home.path() / "open").string() +
                                         ": it is not the user's own or others may write in it");
  }
  EXPECT_EQ(entries_in(home.path() / "open"), 0);
}

// A relative HOME still gives ssh an absolute path.
TEST(RunFilesTest, PathIsAbsolute) {
  TempDir home;
  fakes::ScopedCwd cwd(home.path());
  RunFiles files("rel/.config/vexo");
  std::string path = files.create(RunFile::pin, "");
  EXPECT_EQ(path, (home.path() / "rel/.config/vexo").string() + path.substr(path.rfind('/')));
}

TEST(RunFilesTest, OnlyARunsOwnNamesDirectlyInTheFolderAreRunFiles) {
  struct {
    std::string path;
    bool run_file;
  } cases[] = {
      {"/h/.config/vexo/known_hosts.AbC123", true},
      {"/h/.config/vexo/ssh_config.AbC123", true},
      {"/h/.config/vexo/identity.AbC123", true},
      {"/h/.config/vexo/login.AbC123.rdp", true},
      {"/h/.config/vexo/known_hosts.", false},
      {"/h/.config/vexo/gatehop_default.conf", false},
      {"/h/.config/vexo/sub/known_hosts.AbC123", false},
      {"/h/.config/vexoX/known_hosts.AbC123", false},
      {"/h/.config/known_hosts.AbC123", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RunFiles::is_run_file("/h/.config/vexo", c.path), c.run_file);
  }
}

// finish removes this run's file and nothing else in the folder.
TEST(RunFilesTest, FinishRemovesOnlyThisRunsFile) {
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
