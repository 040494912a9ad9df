// Runs the dialogue against the real RDP client with the real certificate
// window, for tests/e2e/rdp_real_client_test.sh, which provides the server,
// the displays and the clicks. Skipped in an ordinary test run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gui/dialogs.h"
#include "rdp/password_dialogue.h"

namespace gatehop {
namespace {

TEST(RdpRealClientDriver, Run) {
  const char* command = std::getenv("GATEHOP_E2E_RDP_COMMAND");
  const char* secret = std::getenv("GATEHOP_E2E_RDP_PASSWORD");
  if (!command || !secret) GTEST_SKIP() << "run by tests/e2e/rdp_real_client_test.sh";
  // The client gets the launcher's environment: the password must not travel on.
  std::string password = secret;
  unsetenv("GATEHOP_E2E_RDP_PASSWORD");

  std::vector<std::string> argv;  // one element per line
  std::istringstream lines(command);
  // As the builder hands a typed-password client its arguments.
  for (std::string line; std::getline(lines, line);) argv.push_back(unescape_backslashes(line));

  int status =
      communicate_password(default_process_runner(), argv, {}, password, "", dialogs());
  std::printf("\ndialogue status: %d\n", status);
}

}  // namespace
}  // namespace gatehop
