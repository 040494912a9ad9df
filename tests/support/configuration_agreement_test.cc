// --check and a run judge the per-user configuration alike: whatever a run
// refuses in ~/.config/vexo is a problem in the self-check, naming the same
// reason, and what a run accepts the self-check accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "fakes/login_world.h"
#include "support/self_check.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using fakes::LoginWorld;
using fakes::TempDir;

const std::string kClient = "[RDP CLIENT]\nFullpath = /usr/bin/xfreerdp\n";

// Why a run of an RDP login to "web01" stops on its local files, or nothing.
std::optional<std::string> run_refusal(LoginWorld& w) {
  try {
    w.prepare(fakes::kOpaqueLink)->build();
    return std::nullopt;
  } catch (const FatalError& e) {
    return e.message;
  } catch (const Failure& e) {
    return std::string(e.what());
  }
}

// The self-check's problems with the per-user configuration of that home.
std::vector<std::string> check_problems(const LoginWorld& w) {
  CheckInputs in;
  in.env = {{"HOME", w.home.str()}, {"DISPLAY", ":5"}};
  in.home = w.home.str();
  in.user = geteuid();
  fakes::FakeProcessRunner processes;
  processes.outputs[{"/usr/bin/xfreerdp", "--version"}] = "This is FreeRDP version 2.11.2 (2.11.2)\n";
  CheckResults results;
  check_rdp_clients(in, processes, results);
  std::vector<std::string> problems;
  for (const auto& result : results) {
    if (!result.ok && result.item == "per-user configuration") problems.push_back(result.text);
  }
  return problems;
}

TEST(ConfigurationAgreementTest, TheSelfCheckReportsWhatARunRefuses) {
  struct Case {
    const char* what;
    std::function<void(LoginWorld&, const TempDir& outside)> set_up;
    bool refused;
  };
  auto write = [](LoginWorld& w, const char* name, const std::string& text, mode_t mode) {
    auto path = w.home.write(fs::path(".config/vexo") / name, text);
    chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"no configuration at all", [](LoginWorld&, const TempDir&) {}, false},
      {"a default file of the user's own",
       [&](LoginWorld& w, const TempDir&) { write(w, "gatehop_default.conf", kClient, 0644); }, false},
      {"a target file of the user's own",
       [&](LoginWorld& w, const TempDir&) { write(w, "gatehop_web01.conf", kClient, 0600); }, false},
      {"a group-writable default file",
       [&](LoginWorld& w, const TempDir&) { write(w, "gatehop_default.conf", kClient, 0664); }, true},
      {"a world-writable default file",
       [&](LoginWorld& w, const TempDir&) { write(w, "gatehop_default.conf", kClient, 0646); }, true},
      {"a group-writable target file",
       [&](LoginWorld& w, const TempDir&) { write(w, "gatehop_web01.conf", kClient, 0620); }, true},
      {"a world-writable configuration folder",
       [](LoginWorld& w, const TempDir&) {
         fs::create_directories(w.config_dir());
         chmod(w.config_dir().c_str(), 0777);
       },
       true},
      {"a group-writable ~/.config without the configuration folder",
       [](LoginWorld& w, const TempDir&) {
         fs::create_directories(w.home.path() / ".config");
         chmod((w.home.path() / ".config").c_str(), 0775);
       },
       true},
      {"a world-writable home without ~/.config",
       [](LoginWorld& w, const TempDir&) { chmod(w.home.str().c_str(), 0777); }, true},
      {"a default file linked to a private file elsewhere in the home",
       [](LoginWorld& w, const TempDir&) {
         auto real = w.home.write("dotfiles/shared.conf", kClient);
         fs::create_directories(w.config_dir());
         fs::create_symlink(real, w.config_dir() / "gatehop_default.conf");
       },
       false},
      {"a default file linked into a folder everyone may write",
       [](LoginWorld& w, const TempDir& outside) {
         auto real = outside.write("open/shared.conf", kClient);
         chmod(real.parent_path().c_str(), 0777);
         fs::create_directories(w.config_dir());
         fs::create_symlink(real, w.config_dir() / "gatehop_default.conf");
       },
       true},
      {"a target file linked to a world-writable file",
       [](LoginWorld& w, const TempDir& outside) {
         auto real = outside.write("shared.conf", kClient);
         chmod(real.c_str(), 0666);
         fs::create_directories(w.config_dir());
         fs::create_symlink(real, w.config_dir() / "gatehop_web01.conf");
       },
       true},
      {"a default file over the size limit",
       [&](LoginWorld& w, const TempDir&) {
         write(w, "gatehop_default.conf", kClient + std::string(64 * 1024, '#'), 0600);
       },
       true},
      {"a group-writable file in a domain's sub-folder",
       [&](LoginWorld& w, const TempDir&) {
         w.target["name"] = "CORP//web01";
         write(w, "gatehop_CORP/web01.conf", kClient, 0664);
       },
       true},
      {"a domain's sub-folder that others may write in",
       [&](LoginWorld& w, const TempDir&) {
         w.target["name"] = "CORP//web01";
         write(w, "gatehop_CORP/web01.conf", kClient, 0600);
         chmod((w.config_dir() / "gatehop_CORP").c_str(), 0777);
       },
       true},
      {"a private file in a domain's sub-folder",
       [&](LoginWorld& w, const TempDir&) {
         w.target["name"] = "CORP//web01";
         write(w, "gatehop_CORP/web01.conf", kClient, 0600);
       },
       false},
      {"a folder in the target file's place",
       [](LoginWorld& w, const TempDir&) {
         fs::create_directories(w.config_dir() / "gatehop_web01.conf");
       },
       true},
      {"a FIFO in the default file's place",
       [](LoginWorld& w, const TempDir&) {
         fs::create_directories(w.config_dir());
         ASSERT_EQ(mkfifo((w.config_dir() / "gatehop_default.conf").c_str(), 0600), 0);
       },
       true},
      {"a default file that is a link to nothing",
       [](LoginWorld& w, const TempDir&) {
         fs::create_directories(w.config_dir());
         fs::create_symlink(w.home.path() / "gone.conf", w.config_dir() / "gatehop_default.conf");
       },
       false},
      {"an option the RDP client line refuses",
       [&](LoginWorld& w, const TempDir&) {
         write(w, "gatehop_web01.conf", "[RDP CLIENT]\nfullscreen = maybe\n", 0600);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    w.target["target_type"] = "windows";
    TempDir outside;
    c.set_up(w, outside);
    auto refusal = run_refusal(w);
    auto problems = check_problems(w);
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
    if (!refusal) {
      EXPECT_EQ(problems, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << *refusal;
    // The same reason and fix; a run names a domain's file as the target's
    // name spells it (gatehop_CORP//web01.conf).
    std::string reason = refusal->substr(refusal->find(": ") + 2);
    EXPECT_NE(problems[0].find(reason), std::string::npos) << problems[0] << "\n" << *refusal;
    EXPECT_NE(problems[0].find("; fix: "), std::string::npos) << problems[0];
  }
}

}  // namespace
}  // namespace gatehop
