#include "base/state_folder.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
}

}  // namespace
}  // namespace gatehop
