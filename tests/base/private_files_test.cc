#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using Why = PathDistrust::Why;

// Another user's id; only root can give files to it.
constexpr uid_t kOther = 4242;

// A home with ~/.config/vexo and its default file, all the user's own and
// private, the way a user's set-up looks.
struct Home {
  fakes::TempDir root;
  fs::path home = root.path() / "home";
  fs::path config = home / ".config";
  fs::path vexo = config / "vexo";
  fs::path file = vexo / "gatehop_default.conf";

  Home() {
    fs::create_directories(vexo);
    for (const fs::path& p : {home, config, vexo}) chmod(p.c_str(), 0700);
    root.write(file.lexically_relative(root.path()), "[RDP CLIENT]\n");
    chmod(file.c_str(), 0600);
  }
};

void give_away(const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0); }

TEST(PrivateFilesTest, FolderAndFileMustBeTheUsersAlone) {
  const bool root = geteuid() == 0;
  struct Case {
    std::string what;
    std::function<void(Home&)> setup;
    bool needs_root;
    // For the folder check of `vexo` and the file read of `file`: what is
    // wrong, and the path at fault relative to the home ("" for none).
    std::optional<Why> folder_why;
    std::optional<Why> file_why;
    std::string at;
  } cases[] = {
      {"private set-up", [](Home&) {}, false, {}, {}, ""},
      {"group may read", [](Home& h) { chmod(h.file.c_str(), 0640); chmod(h.vexo.c_str(), 0750); },
       false, {}, {}, ""},
      {"folder 0777", [](Home& h) { chmod(h.vexo.c_str(), 0777); }, false,
       Why::others_can_write, Why::others_can_write, ".config/vexo"},
      {"folder group-writable", [](Home& h) { chmod(h.vexo.c_str(), 0770); }, false,
       Why::others_can_write, Why::others_can_write, ".config/vexo"},
      {"sticky folder others can write", [](Home& h) { chmod(h.vexo.c_str(), 01777); }, false,
       Why::others_can_write, Why::others_can_write, ".config/vexo"},
      {".config world-writable", [](Home& h) { chmod(h.config.c_str(), 0707); }, false,
       Why::others_can_write, Why::others_can_write, ".config"},
      {"home group-writable", [](Home& h) { chmod(h.home.c_str(), 0770); }, false,
       Why::others_can_write, Why::others_can_write, ""},
      {"file 0666", [](Home& h) { chmod(h.file.c_str(), 0666); }, false, {},
       Why::others_can_write, ".config/vexo/gatehop_default.conf"},
      {"file 0620", [](Home& h) { chmod(h.file.c_str(), 0620); }, false, {},
       Why::others_can_write, ".config/vexo/gatehop_default.conf"},
      {"file of another user", [](Home& h) { give_away(h.file); }, true, {}, Why::other_owner,
       ".config/vexo/gatehop_default.conf"},
      {"file of another user that the user cannot read",
       [](Home& h) { give_away(h.file); chmod(h.file.c_str(), 0600); }, true, {},
       Why::other_owner, ".config/vexo/gatehop_default.conf"},
      {"folder of another user", [](Home& h) { give_away(h.vexo); }, true, Why::other_owner,
       Why::other_owner, ".config/vexo"},
      {"folder a link to another user's folder",
       [](Home& h) {
         fs::rename(h.vexo, h.home / "bob");
         give_away(h.home / "bob");
         fs::create_directory_symlink(h.home / "bob", h.vexo);
       },
       true, Why::other_owner, Why::other_owner, "bob"},
      {"folder a link to the user's own elsewhere in the home",
       [](Home& h) {
         fs::rename(h.vexo, h.home / "dotfiles");
         fs::create_directory_symlink("../dotfiles", h.vexo);
       },
       false, {}, {}, ""},
      {"file a link to the user's own", [](Home& h) {
         fs::rename(h.file, h.home / "mine.conf");
         fs::create_symlink(h.home / "mine.conf", h.file);
       }, false, {}, {}, ""},
      {"file a link to another user's file",
       [](Home& h) {
         fs::rename(h.file, h.home / "bobs.conf");
         give_away(h.home / "bobs.conf");
         fs::create_symlink(h.home / "bobs.conf", h.file);
       },
       true, {}, Why::other_owner, "bobs.conf"},
      {"file a link that leads to a folder others can write",
       [](Home& h) {
         fs::create_directory(h.home / "drop");
         chmod((h.home / "drop").c_str(), 0777);
         fs::rename(h.file, h.home / "drop/x.conf");
         fs::create_symlink(h.home / "drop/x.conf", h.file);
       },
       false, {}, Why::others_can_write, "drop"},
      {"folder a link to nothing",
       [](Home& h) {
         fs::remove_all(h.vexo);
         fs::create_directory_symlink(h.home / "gone", h.vexo);
       },
       false, Why::dangling_link, {}, "<subject>"},
      {"FIFO for the file",
       [](Home& h) {
         fs::remove(h.file);
         mkfifo(h.file.c_str(), 0600);
       },
       false, {}, Why::not_regular, ".config/vexo/gatehop_default.conf"},
      {"folder for the file",
       [](Home& h) {
         fs::remove(h.file);
         fs::create_directory(h.file);
         chmod(h.file.c_str(), 0700);
       },
       false, {}, Why::not_regular, ".config/vexo/gatehop_default.conf"},
      {"file for the folder",
       [](Home& h) {
         fs::remove_all(h.vexo);
         std::ofstream(h.vexo) << "x";
         chmod(h.vexo.c_str(), 0600);
       },
       false, Why::not_folder, {}, "<subject>"},
      {"file over 64 KiB",
       [](Home& h) { std::ofstream(h.file) << std::string(kMaxSmallFileSize + 1, '#'); },
       false, {}, Why::too_large, ".config/vexo/gatehop_default.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    Home h;
    c.setup(h);
    const std::string home = h.home.string();
    auto expected_path = [&](const std::string& subject) {
      if (c.at == "<subject>") return subject;
      return c.at.empty() ? home : (h.home / c.at).string();
    };

    auto folder = private_path_distrust(h.vexo.string(), home, geteuid(), true);
    EXPECT_EQ(folder ? std::optional(folder->why) : std::nullopt, c.folder_why);
    if (folder && c.folder_why) {
      EXPECT_EQ(folder->path, expected_path(h.vexo.string()));
    }
    if (folder && folder->why == Why::other_owner) {
      EXPECT_EQ(folder->owner, kOther);
    }

    if (c.at == "<subject>") continue;  // no file to read below a folder that is none
    auto read = read_private_file(h.file.string(), home, geteuid(), kMaxSmallFileSize);
    if (!c.file_why) {
      ASSERT_TRUE(read) << read.error().path;
      EXPECT_EQ(*read, "[RDP CLIENT]\n");
      EXPECT_EQ(private_path_distrust(h.file.string(), home, geteuid(), false), std::nullopt);
      continue;
    }
    ASSERT_FALSE(read);
    const auto& distrust = read.error();
    EXPECT_EQ(distrust.why, *c.file_why);
    EXPECT_EQ(distrust.path, expected_path(h.file.string()));
  }
}

// A file the user cannot read is told apart from an unsafe one.
TEST(PrivateFilesTest, UnreadableFileOfTheUsersOwn) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Home h;
  chmod(h.file.c_str(), 0);
  auto read = read_private_file(h.file.string(), h.home.string(), geteuid(), kMaxSmallFileSize);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().why, Why::unreadable);
}

// A home reached through a link (/home a link to /usr/home) is the same
// home: the walk stops at it.
TEST(PrivateFilesTest, HomeThroughALink) {
  Home h;
  fs::create_directory_symlink(h.home, h.root.path() / "home-link");
  const std::string linked = (h.root.path() / "home-link").string();
  EXPECT_EQ(private_path_distrust(linked + "/.config/vexo", linked, geteuid(), true), std::nullopt);
  EXPECT_EQ(private_path_distrust(linked + "/.config/vexo/gatehop_default.conf", linked, geteuid(),
                                  false),
            std::nullopt);
}

// Built by a function: GCC 12 warns of uninitialised strings in a table
// that initialises these members in place.
PathDistrust fault(PathDistrust::Why why, std::string path, uid_t owner, bool in_home) {
  PathDistrust d{why, std::move(path)};
  d.owner = owner;
  d.in_home = in_home;
  return d;
}

TEST(PrivateFilesTest, RefusalsNameThePathAndTheFix) {
  const std::string why =
      "; the launcher runs the programs its configuration names, so it reads only files that "
      "nobody but you or root can change";
  struct Case {
    PathDistrust distrust;
    std::string subject;
    const char* kind;
    bool folder;
    std::string message;
  };
  const Case cases[] = {
      {fault(Why::others_can_write, "/h/.config/vexo", 0, true), "/h/.config/vexo",
       "configuration folder", true,
       "the configuration folder /h/.config/vexo can be written by other users: "
       "chmod go-w /h/.config/vexo" + why},
      {fault(Why::others_can_write, "/h/.config", 0, true), "/h/.config/vexo/gatehop_x.conf",
       "configuration file", false,
       "the configuration file /h/.config/vexo/gatehop_x.conf lies in the folder /h/.config, "
       "which can be written by other users: chmod go-w /h/.config" + why},
      {fault(Why::others_can_write, "/tmp", 0, false), "/h/.config/vexo/gatehop_x.conf",
       "configuration file", false,
       "the configuration file /h/.config/vexo/gatehop_x.conf lies in the folder /tmp, which can "
       "be written by other users: keep your configuration where only you or root can write" + why},
      {fault(Why::other_owner, "/h/.config/vexo", 1001, true), "/h/.config/vexo",
       "configuration folder", true,
       "the configuration folder /h/.config/vexo belongs to another user (uid 1001): move it "
       "away and make a folder of your own (mkdir -m 0700 /h/.config/vexo)" + why},
      {fault(Why::other_owner, "/h/.config/vexo/gatehop_default.conf", 1001, true),
       "/h/.config/vexo/gatehop_default.conf", "configuration file", false,
       "the configuration file /h/.config/vexo/gatehop_default.conf belongs to another user "
       "(uid 1001): move it away and write a file of your own" + why},
      {fault(Why::not_regular, "/h/.config/vexo/gatehop_default.conf", 0, true),
       "/h/.config/vexo/gatehop_default.conf", "configuration file", false,
       "the configuration file /h/.config/vexo/gatehop_default.conf is not a regular file: "
       "remove it, or put a file in its place"},
      {fault(Why::too_large, "/h/.config/vexo/gatehop_default.conf", 0, true),
       "/h/.config/vexo/gatehop_default.conf", "configuration file", false,
       "the configuration file /h/.config/vexo/gatehop_default.conf is larger than 64 KiB: a "
       "configuration file holds a few lines"},
      {fault(Why::dangling_link, "/h/.config/vexo", 0, true), "/h/.config/vexo",
       "configuration folder", true,
       "the configuration folder /h/.config/vexo is a link to nothing: remove the link, or make "
       "what it names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(private_path_refusal(c.distrust, c.subject, c.kind, c.folder), c.message);
  }
}

}  // namespace
}  // namespace gatehop
