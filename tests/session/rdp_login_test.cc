// RDP logins driven through the login command, from the link to the
// client command line, the version probe and the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/login_world.h"
#include "fakes/revealed.h"

namespace gatehop {
namespace {

using fakes::fatal_message_of;
using fakes::kCheckoutPath;
using fakes::LoginWorld;
using Args = std::vector<std::string>;

// RDP logins prepared from a link, with a Windows target.
class RdpBuildTest : public ::testing::Test {
 protected:
  // Runs for every test, but only on the fixture's own `w`. Tests that make a LoginWorld of their
  // own have to set the target type again.
  RdpBuildTest() { w.target["target_type"] = "windows"; }

  // Takes a login through both stages: prepare() reads the link and the settings, build() settles
  // the command line. Tests that expect prepare() to throw, or that need to look at the state
  // between the stages, call the two themselves.
  std::unique_ptr<LinuxCommand> build(const std::string& link = fakes::kAccountLink) {
    auto command = w.prepare(link);
    command->build();
    return command;
  }

  // GoogleTest makes a new fixture for each test, so changes to this world do not reach another
  // test. They do last from one case to the next inside a loop.
  LoginWorld w;
};

// Optional arguments follow the fixed ones, the gateway before the domain. The domain is the text
// before the first "//", and an empty one adds no /d. The server argument keeps the whole name:
// "CORP///web01" gives /v:CORP///web01 together with /d:CORP.
TEST_F(RdpBuildTest, LoginGatewayAndDomainAfterTheBase) {
  struct {
    std::string what;
    std::string target_name;
    Json settings;
    Args expected;
  } cases[] = {
      {"plain", "web01", Json::object(), {"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:root"}},
      {"gateway",
       "web01",
       {{"USE_BRELT", "yes"}, {"RDP_THROUGH_GATEWAY", "gw.example"}},
       {"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:root", "/g:gw.example"}},
      {"domain and gateway",
       "CORP//web01",
       {{"USE_BRELT", "yes"}, {"RDP_THROUGH_GATEWAY", "gw.example"}},
       {"/usr/bin/xfreerdp", "/f", "/v:CORP//web01", "/u:root", "/g:gw.example", "/d:CORP"}},
      {"empty domain",
       "//web01",
       Json::object(),
       {"/usr/bin/xfreerdp", "/f", "/v://web01", "/u:root"}},
      {"three slashes: one '//'",
       "CORP///web01",
       Json::object(),
       {"/usr/bin/xfreerdp", "/f", "/v:CORP///web01", "/u:root", "/d:CORP"}},
      {"port stays in the server",
       "web01:3390",
       Json::object(),
       {"/usr/bin/xfreerdp", "/f", "/v:web01:3390", "/u:root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share `w`, so the HTTP fake is reset and both the name and the settings are
    // assigned every time, even when a case uses the plain values.
    w.http.reset();
    w.target["name"] = c.target_name;
    w.settings = c.settings;
    auto command = build();
    EXPECT_EQ(command->shell_command(), c.expected);
    // No token is in use, so the whole login fits in the arguments and nothing has to travel by
    // parameters or environment.
    EXPECT_TRUE(command->shell_params().empty());
    EXPECT_TRUE(command->shell_command_env().empty());
  }
}

// Only output that reads as version 3 selects the /gateway:g: form. Version 2 and output without a
// version both get /g:, so a failed probe still yields a usable command line.
TEST_F(RdpBuildTest, GatewayOptionFollowsTheClientsVersion) {
  struct {
    std::string what;
    std::string version_output;
    std::string gateway_argument;
  } cases[] = {
      {"FreeRDP 3", "This is FreeRDP version 3.10.3 (3.10.3+dfsg-1~bpo12+1)\n",
       "/gateway:g:gw.example"},
      {"FreeRDP 2", "This is FreeRDP version 2.11.7 (2.11.7+dfsg1-6~deb12u1)\n", "/g:gw.example"},
      {"unreadable", "failed to open display: \n", "/g:gw.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    fresh.target["name"] = "CORP//web01";
    fresh.settings = {{"USE_BRELT", "yes"}, {"RDP_THROUGH_GATEWAY", "gw.example"}};
    // The [RDP CLIENT] section also explains why /f is absent from the expected arguments: full
    // screen is the default only while no such section exists.
    fresh.home.write(".config/vexo/gatehop_default.conf",
                     "[RDP CLIENT]\nFullpath = /opt/freerdp/xfreerdp\n"
                     "[OTHER]\nLD_LIBRARY_PATH = /opt/freerdp/lib\n");
    fresh.runner.output = c.version_output;
    // The two variables follow different paths. DISPLAY is not configured and must be inherited by
    // the probe, while LD_LIBRARY_PATH is also in the file above, whose value must win.
    fakes::ScopedEnv display("DISPLAY", ":42");
    fakes::ScopedEnv library_path("LD_LIBRARY_PATH", "/launcher/lib");
    auto command = fresh.prepare();
    command->build();
    EXPECT_EQ(command->shell_command(),
              (Args{"/opt/freerdp/xfreerdp", "/v:CORP//web01", "/u:root", c.gateway_argument,
                    "/d:CORP"}));
    // Asked once, the way the session will run it.
    ASSERT_EQ(fresh.runner.output_runs.size(), 1u);
    // The assertion above ends the test when nothing was recorded, so index 0 exists here.
    const auto& probe = fresh.runner.output_runs[0];
    EXPECT_EQ(probe.argv, (Args{"/opt/freerdp/xfreerdp", "--version"}));
    EXPECT_EQ(probe.env.at("DISPLAY"), ":42");
    EXPECT_EQ(probe.env.at("LD_LIBRARY_PATH"), "/opt/freerdp/lib");
    // The configured library path goes only into the environment handed to the client; the
    // launcher's own value stays as it was.
    EXPECT_EQ(probe.own_env.at("LD_LIBRARY_PATH"), "/launcher/lib");
  }
}

// With neither a gateway nor a token, no argument depends on the client's version, so no process
// is started to ask for it.
TEST_F(RdpBuildTest, NoVersionProbeWithoutGateway) {
  w.runner.output = "This is FreeRDP version 3.10.3\n";
  w.settings = {{"USE_BRELT", "yes"}};
  auto command = build();
  EXPECT_EQ(command->shell_command(), (Args{"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:root"}));
  EXPECT_TRUE(w.runner.output_runs.empty());
  EXPECT_TRUE(w.runner.events.empty());
}

// The fallback looks only at the first path: if /usr/bin/xfreerdp is missing, /usr/bin/xfreerdp3
// is used whether or not it exists. A configured Fullpath skips the lookup. The place of /f
// differs too: before /v as a default, after it when the section asks for it.
TEST_F(RdpBuildTest, DefaultClientIsFreeRdp2sOrElseFreeRdp3s) {
  struct {
    std::string what;
    std::optional<std::string> config;
    std::set<std::string> missing;
    Args expected;
  } cases[] = {
      {"both installed", std::nullopt, {}, {"/usr/bin/xfreerdp", "/f", "/v:web01", "/u:root"}},
      {"FreeRDP 3 only", std::nullopt, {"/usr/bin/xfreerdp"},
       {"/usr/bin/xfreerdp3", "/f", "/v:web01", "/u:root"}},
      {"neither: the FreeRDP 3 path, which then fails to start", std::nullopt,
       {"/usr/bin/xfreerdp", "/usr/bin/xfreerdp3"},
       {"/usr/bin/xfreerdp3", "/f", "/v:web01", "/u:root"}},
      {"section without Fullpath", "[RDP CLIENT]\nfullscreen = 1\n", {"/usr/bin/xfreerdp"},
       {"/usr/bin/xfreerdp3", "/v:web01", "/f", "/u:root"}},
      {"Fullpath is taken as given", "[RDP CLIENT]\nFullpath = /usr/bin/xfreerdp\n",
       {"/usr/bin/xfreerdp"}, {"/usr/bin/xfreerdp", "/v:web01", "/u:root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    // Having no file is a case of its own, since even a section that leaves fullscreen out turns
    // the default /f off.
    if (c.config) fresh.home.write(".config/vexo/gatehop_default.conf", *c.config);
    fresh.runner.missing_programs = c.missing;
    auto command = fresh.prepare();
    command->build();
    EXPECT_EQ(command->shell_command(), c.expected);
  }
}

// Pairs are counted without overlap, so "A//B//C" has two and is refused, while "CORP///web01" in
// the table above has one and passes.
TEST_F(RdpBuildTest, TwoSlashPairsFail) {
  w.target["name"] = "A//B//C";
  EXPECT_THROW(w.prepare(), Failure);
  EXPECT_TRUE(w.http.requests_for("POST", fakes::kCheckoutPath).empty());
}

TEST_F(RdpBuildTest, LoginNameComposedForRdp) {
  w.account["name"] = "CORP\\alice";
  w.settings = {{"USE_BRELT", "yes"}, {"USE_TOKEN", true}};
  // Started directly (no password to type): the name as the server knows
  // it, in the connection file that a client of unknown version gets.
  auto command = build(fakes::kOpaqueLink);
  // The connection file is the first argument after the program.
  std::ifstream in(command->shell_command().at(1), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
            "username:s:token~T%CORP\\alice\r\n");
}

TEST_F(RdpBuildTest, TokenLoginReachesFreeRdp3ThroughItsEnvironment) {
  w.account["name"] = "CORP\\alice";
  w.settings = {{"USE_BRELT", "yes"}, {"USE_TOKEN", true}, {"RDP_THROUGH_GATEWAY", "gw.example"}};
  w.runner.output = "This is FreeRDP version 3.10.3 (3.10.3+dfsg-1~bpo12+1)\n";
  auto command = build();
  EXPECT_EQ(command->shell_command(),
            (Args{"/usr/bin/xfreerdp", "/args-from:env:GATEHOP_RDP_ARGUMENTS"}));
  // As the client reads it: the typed-password client's arguments are final here.
  EXPECT_EQ(fakes::revealed(command->shell_command_env()),
            (std::map<std::string, std::string>{
                {"GATEHOP_RDP_ARGUMENTS",
                 "/f\n/v:web01\n/u:token~T%CORP\\alice\n/gateway:g:gw.example\n"}}));
}

// A gateway address that is not a host with an optional port would reshape
// the clients' options (FreeRDP 3's "," list) or ssh's destination: refused
// with the settings, before any checkout, for either protocol.
TEST(GatewayAddressTest, RefusedBeforeTheCheckout) {
  for (const char* type : {"windows", "linux"}) {
    // The last address starts with a valid host and port, so a check that stopped after the port
    // would let it through.
    for (const char* address : {"gw.example,usage-method:none", "gw*", "gw.example:443,p:x"}) {
      SCOPED_TRACE(std::string(type) + " " + address);
      LoginWorld w;
      w.target["target_type"] = type;
      w.target["target_data"] = {{"host_key", {"ssh-ed25519", "AAAAC3"}}};
      // Both gateway settings carry the bad address, so each protocol meets it in the setting it
      // reads.
      w.settings = {{"USE_BRELT", "yes"}, {"USE_TOKEN", true},
                    {"RDP_THROUGH_GATEWAY", address}, {"SSH_THROUGH_GATEWAY", address}};
      EXPECT_EQ(fatal_message_of([&] { w.prepare(); }),
                "get brelt settings failed, exception: the gateway address is not a host name "
                "with an optional port");
      EXPECT_TRUE(w.http.requests_for("POST", kCheckoutPath).empty());
      EXPECT_TRUE(w.runner.runs.empty());
    }
  }
}

// FreeRDP 2 takes the name holding the token from a connection file of the
// run's own (0600, in the private folder), deleted with the run's clean-up.
TEST_F(RdpBuildTest, TokenLoginReachesFreeRdp2ThroughAConnectionFile) {
  struct {
    std::string what;
    bool transparent;
    std::string name_in_file;
  } cases[] = {
      // The name as the server knows it, however the client is started.
      {"typed password", true, "token~T%CORP\\alice"},
      {"started directly", false, "token~T%CORP\\alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    fresh.account["name"] = "CORP\\alice";
    fresh.settings = {{"USE_BRELT", "yes"}, {"USE_TOKEN", true}, {"RDP_THROUGH_GATEWAY", "gw"}};
    fresh.runner.output = "This is FreeRDP version 2.11.7 (2.11.7+dfsg1-6~deb12u1)\n";
    auto command = fresh.prepare(c.transparent ? fakes::kAccountLink : fakes::kOpaqueLink);
    command->build();
    const Args& argv = command->shell_command();
    // The size is asserted first because the lines below index the arguments and take a range from
    // the third one on. No /u is among the five: the user name is in the file.
    ASSERT_EQ(argv.size(), 5u);
    // A copy of the path, needed again after release() to see that the file is gone.
    std::string file = argv[1];
    EXPECT_EQ(Args(argv.begin() + 2, argv.end()), (Args{"/f", "/v:web01", "/g:gw"}));
    EXPECT_EQ(argv[0], "/usr/bin/xfreerdp");
    EXPECT_EQ(std::filesystem::path(file).parent_path(), fresh.config_dir());
    EXPECT_TRUE(file.ends_with(".rdp")) << file;
    std::ifstream in(file, std::ios::binary);
    // The empty second iterator marks the end of the stream, so the whole file is compared and an
    // extra line would fail the test.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "username:s:" + c.name_in_file + "\r\n");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto& arg : argv) EXPECT_EQ(arg.find("token~"), std::string::npos) << arg;
    // The file has to be read before this call, which deletes it.
    command->release();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(RdpBuildTest, HomeMountSharesHome) {
  // This file is named after the target, web01, where other tests use gatehop_default.conf. Its
  // section sets no fullscreen, so /f is absent.
  w.home.write(".config/vexo/gatehop_web01.conf", "[RDP CLIENT]\nhome directory mount = true\n");
  auto command = build();
  EXPECT_EQ(command->shell_command(),
            (Args{"/usr/bin/xfreerdp", "/v:web01", "/drive:shared," + w.home.str(), "/u:root"}));
}

// A transparent login checks out once in prepare() and again in build(). A target with use_brelt
// "yes" drops the first, leaving one; gateway authentication or a link without transparent
// credentials drops both.
TEST_F(RdpBuildTest, BuildChecksOutOnceMoreWithTheSameAgentToken) {
  struct {
    std::string what;
    std::string link;
    Json settings;
    Json use_brelt;
    std::size_t checkouts;
  } cases[] = {
      {"transparent", fakes::kAccountLink, Json::object(), nullptr, 2},
      // The build's checkout does not look at the target's use_brelt.
      {"target's use_brelt yes", fakes::kAccountLink, Json::object(), "yes", 1},
      {"gateway authentication",
       fakes::kAccountLink,
       {{"USE_BRELT", true}, {"RDP_GATEWAY_AUTH_ENABLED", 1}},
       nullptr,
       0},
      {"no transparent credentials", fakes::kOpaqueLink,
       Json::object(), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld fresh;
    fresh.target["target_type"] = "windows";
    fresh.settings = c.settings;
    // Null leaves the target's entry untouched, which is not the same as setting it to null.
    if (!c.use_brelt.is_null()) fresh.target["use_brelt"] = c.use_brelt;
    auto command = fresh.prepare(c.link);
    // Counted after prepare(), so the comparison below shows that build() sends one request and
    // that it is the second checkout.
    std::size_t before = fresh.http.requests.size();
    command->build();
    auto checkouts = fresh.http.requests_for("POST", kCheckoutPath);
    ASSERT_EQ(checkouts.size(), c.checkouts);
    if (c.checkouts == 2) {
      EXPECT_EQ(fresh.http.requests.size(), before + 1);
      EXPECT_EQ(fakes::header(checkouts[0], "Agent-auth"),
                fakes::header(checkouts[1], "Agent-auth"));
      EXPECT_EQ(checkouts[0].json_body, checkouts[1].json_body);
    }
  }
}

// The two replies are used in order: the first lets prepare() succeed, the second meets the
// checkout made by build(). With a single failing reply the error would come too early, outside
// the checked call.
TEST_F(RdpBuildTest, BuildCheckoutFailureIsFatal) {
  w.http.on("POST", kCheckoutPath, 200, R"({"result":{"password":"pw"}})");
  w.http.on("POST", kCheckoutPath, 500, "gone");
  auto command = w.prepare();
  EXPECT_EQ(fatal_message_of([&] { command->build(); }),
            "checkout failed, status_code: 500, error: gone");
}

// The switch takes 1, as in the default client table, but not "yes". The value is refused in
// prepare(), so no password has been checked out when the login fails.
TEST_F(RdpBuildTest, InvalidOptionFailsTheBuildWithoutCheckout) {
  w.home.write(".config/vexo/gatehop_web01.conf", "[RDP CLIENT]\nfullscreen = yes\n");
  EXPECT_THROW(w.prepare(), Failure);
  EXPECT_TRUE(w.http.requests_for("POST", fakes::kCheckoutPath).empty());
}

}  // namespace
}  // namespace gatehop
