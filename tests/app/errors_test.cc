#include "app/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.h"
#include "base/fatal_error.h"
#include "fakes/fatal.h"

namespace gatehop {
namespace {

using fakes::ScopedRecordingDialogs;
using fakes::MessageBox;
using Boxes = std::vector<MessageBox>;

TEST(ErrorMessageTest, Tables) {
  struct {
    std::string protocol;
    int code;
    std::string message;
  } cases[] = {
      {"ssh", 1, "Generic error"},
      {"ssh", 2, "Connection failed"},
      {"ssh", 3, "General runtime error (sshpass)"},
      {"ssh", 4, "Unrecognized response from ssh (sshpass)"},
      {"ssh", 5, "Invalid/incorrect password (sshpass)"},
      {"ssh", 6, "Host public key is unknown (sshpass) - Fix host key in Keystow!"},
      {"ssh", 65, "Host not allowed to connect"},
      {"ssh", 255, "Permission denied (publickey)"},
      {"ssh", 130, ""},
      {"ssh", 0, ""},
      {"ssh", -15, ""},
      {"rdp", 1, "Disconnect"},
      {"rdp", 7, "Conn dedied"},
      {"rdp", 10, "Fresh credentials required"},
      {"rdp", 11, "Disconnect by user"},
      {"rdp", 12, ""},
      {"rdp", 16, "License internal"},
      {"rdp", 20, "License HWID does not match"},
      {"rdp", 25, "License cant upgdrade"},
      {"rdp", 26, "License no remote connections"},
      {"rdp", 27, ""},
      {"rdp", 32, "RDP error"},
      {"rdp", 128, "Parse arguments error"},
      {"rdp", 131, "Conn failed"},
      {"rdp", 132, "Auth failure"},
      {"rdp", 255, "Unknown error"},
      {"rdp", 1002, "Communication error"},
      {"rdp", 5, "Conn replaced"},
      {"rdp", -9, ""},
      // Protocols without a table, and the SSH table's texts for RDP codes.
      {"ahk", 1, ""},
      {"", 1, ""},
      {"SSH", 1, ""},
      {"rdp", 65, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.code));
    EXPECT_EQ(get_error_message(c.protocol, c.code), c.message);
  }
}

TEST(ShowErrorCodeTest, BoxTitleAndText) {
  struct {
    std::string protocol;
    int code;
    Boxes boxes;
  } cases[] = {
      {"ssh",
       6,
       {{"ssh error!",
         "Error code: 6, message: Host public key is unknown (sshpass) - Fix host key in "
         "Keystow!"}}},
      // Not in the table: the text ends with the space after the colon.
      {"ssh", 130, {{"ssh error!", "Error code: 130, message: "}}},
      {"ssh", -15, {{"ssh error!", "Error code: -15, message: "}}},
      {"rdp", 1002, {{"rdp error!", "Error code: 1002, message: Communication error"}}},
      {"rdp", 132, {{"rdp error!", "Error code: 132, message: Auth failure"}}},
      // A disconnect by the RDP user shows nothing; the same code for SSH does.
      {"rdp", 11, {}},
      {"ssh", 11, {{"ssh error!", "Error code: 11, message: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.code));
    ScopedRecordingDialogs guard;
    show_error_code(c.protocol, c.code, get_error_message(c.protocol, c.code));
    EXPECT_EQ(guard.dialogs.boxes, c.boxes);
  }
}

TEST(ShowErrorMessageTest, ConsoleLineOnlyWhenNoBoxCanBeShown) {
  ScopedRecordingDialogs guard;
  ::testing::internal::CaptureStdout();
  show_error_message("Title", "shown in a box");
  guard.dialogs.can_show = false;
  show_error_message("ssh error!", "Error code: 130, message: ");
  show_error_code("rdp", 11, "Disconnect by user");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR! ssh error! Error code: 130, message: \n");
  EXPECT_EQ(guard.dialogs.boxes.size(), 2u);
}

TEST(FatalErrorTest, ShowsErrorBox) {
  ScopedRecordingDialogs guard;
  guard.dialogs.can_show = false;
  ::testing::internal::CaptureStdout();
  show_fatal_error(FatalError{"token missing"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR! Error token missing\n");
  EXPECT_EQ(guard.dialogs.boxes, (Boxes{{"Error", "token missing"}}));
}

// The fatal error travels to the entry point, which shows its box and ends
// the run with 1: raised before the login command exists, and inside it.
TEST(FatalErrorTest, EntryPointShowsTheBoxAndEndsTheRunWithStatusOne) {
  struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "invalid argument"},
      {{"vexo://keystow_url=http://vault+account_id=7"}, "token missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedRecordingDialogs guard;
    guard.dialogs.can_show = false;
    std::vector<std::string> arguments = c.arguments;
    std::string program = "gatehop_linux";
    std::vector<char*> argv = {program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    int status = run_launcher(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR! Error " + c.message + "\n");
    EXPECT_EQ(guard.dialogs.boxes, (Boxes{{"Error", c.message}}));
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace gatehop
