#include "rdp/client_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gatehop {
namespace {

TEST(FreeRdpVersionTest, MajorVersionFromVersionOutput) {
  struct {
    std::string output;
    std::optional<int> major;
  } cases[] = {
      {"This is FreeRDP version 3.10.3 (3.10.3+dfsg-1~bpo12+1)\n", 3},
      {"This is FreeRDP version 2.11.7 (2.11.7+dfsg1-6~deb12u1)\n", 2},
      // xfreerdp3 logs a warning about md4 before the banner.
      {"[12:09:05:732] [WARN][com.freerdp.core.rdp] - build or configuration missing:\n"
       "This is FreeRDP version 3.5.1 (n/a)\nBuild configuration: ...\n",
       3},
      {"This is FreeRDP version 10.0.0\n", 10},
      // xfreerdp 2 without a display: no banner.
      {"[ERROR][com.freerdp.client.x11] - failed to open display: \n", std::nullopt},
      {"", std::nullopt},
      {"This is FreeRDP version \n", std::nullopt},
      {"This is FreeRDP version 3", std::nullopt},
      {"This is FreeRDP version x.1.2\n", std::nullopt},
      {"This is FreeRDP version 99999999999999999999.1\n", std::nullopt},
      {"this is freerdp version 3.1.0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(freerdp_major_version(c.output), c.major);
  }
}

// The version as the self-check shows it, read from the same banner.
TEST(FreeRdpVersionTest, VersionTextFromVersionOutput) {
  struct {
    std::string output;
    std::string version;
  } cases[] = {
      {"This is FreeRDP version 3.10.3 (3.10.3+dfsg-1~bpo12+1)\n", "3.10.3"},
      {"[WARN] md4\nThis is FreeRDP version 3.5.1 (n/a)\nBuild configuration: ...\n", "3.5.1"},
      {"This is FreeRDP version 2.11.7\n", "2.11.7"},
      {"This is FreeRDP version 3", "3"},
      {"[ERROR][com.freerdp.client.x11] - failed to open display: \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(freerdp_version(c.output), c.version);
  }
}

TEST(FreeRdpVersionTest, GatewayOptionPerVersion) {
  struct {
    std::optional<int> major;
    std::string argument;
  } cases[] = {
      {3, "/gateway:g:gw.example:443"},
      {4, "/gateway:g:gw.example:443"},
      {2, "/g:gw.example:443"},
      {1, "/g:gw.example:443"},
      {std::nullopt, "/g:gw.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(rdp_gateway_argument(c.major, "gw.example:443"), c.argument);
  }
}

}  // namespace
}  // namespace gatehop
