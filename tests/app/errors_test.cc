/*
 * Checks how failures reach the user, from the table of messages by protocol and code, through the
 * error boxes and their console line, to the exit status of a whole run. ScopedRecordingDialogs
 * stands in for the real dialogs and records the boxes; with can_show off, the same text has to
 * come out on standard output, which gtest captures. The last test calls run_launcher with an argv
 * laid out as main receives it.
 */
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

// The same code means different things by protocol: 1 is "Generic error" for SSH and "Disconnect"
// for RDP. A code without an entry gives an empty text instead of failing. Texts are compared
// letter for letter, odd spellings included, so a change in the table has to be made here too.
TEST(ErrorMessageTest, Tables) {
  struct {
    std::optional<Protocol> protocol;
    int code;
    std::string message;
  } cases[] = {
      {Protocol::ssh, 1, "Generic error"},
      {Protocol::ssh, 2, "Connection failed"},
      {Protocol::ssh, 3, "General runtime error (sshpass)"},
      {Protocol::ssh, 4, "Unrecognized response from ssh (sshpass)"},
      {Protocol::ssh, 5, "Invalid/incorrect password (sshpass)"},
      {Protocol::ssh, 6, "Host public key is unknown (sshpass) - Fix host key in Keystow!"},
      {Protocol::ssh, 65, "Host not allowed to connect"},
      {Protocol::ssh, 255, "Permission denied (publickey)"},
      {Protocol::ssh, 130, ""},
      {Protocol::ssh, 0, ""},
      {Protocol::ssh, -15, ""},
      {Protocol::rdp, 1, "Disconnect"},
      {Protocol::rdp, 7, "Conn dedied"},
      {Protocol::rdp, 10, "Fresh credentials required"},
      {Protocol::rdp, 11, "Disconnect by user"},
      {Protocol::rdp, 12, ""},
      {Protocol::rdp, 16, "License internal"},
      {Protocol::rdp, 20, "License HWID does not match"},
      {Protocol::rdp, 25, "License cant upgdrade"},
      {Protocol::rdp, 26, "License no remote connections"},
      {Protocol::rdp, 27, ""},
      {Protocol::rdp, 32, "RDP error"},
      {Protocol::rdp, 128, "Parse arguments error"},
      {Protocol::rdp, 131, "Conn failed"},
      {Protocol::rdp, 132, "Auth failure"},
      {Protocol::rdp, 255, "Unknown error"},
      {Protocol::rdp, 1002, "Communication error"},
      {Protocol::rdp, 5, "Conn replaced"},
      {Protocol::rdp, -9, ""},
      // Protocols without a table, and the SSH table's texts for RDP codes.
      {Protocol::ahk, 1, ""},
      {std::nullopt, 1, ""},
      {Protocol::rdp, 65, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row in gtest's output; the row without a protocol goes through
    // protocol_name as well.
    SCOPED_TRACE(protocol_name(c.protocol) + " " + std::to_string(c.code));
    EXPECT_EQ(get_error_message(c.protocol, c.code), c.message);
  }
}

TEST(ShowErrorCodeTest, BoxTitleAndText) {
  struct {
    std::optional<Protocol> protocol;
    int code;
    // The boxes expected, in order; an empty list means the user sees nothing.
    Boxes boxes;
  } cases[] = {
      {Protocol::ssh,
       6,
       {{"ssh error!",
         "Error code: 6, message: Host public key is unknown (sshpass) - Fix host key in "
         "Keystow!"}}},
      // Not in the table: the text ends with the space after the colon.
      {Protocol::ssh, 130, {{"ssh error!", "Error code: 130, message: "}}},
      {Protocol::ssh, -15, {{"ssh error!", "Error code: -15, message: "}}},
      {Protocol::rdp, 1002, {{"rdp error!", "Error code: 1002, message: Communication error"}}},
      {Protocol::rdp, 132, {{"rdp error!", "Error code: 132, message: Auth failure"}}},
      // A disconnect by the RDP user shows nothing; the same code for SSH does.
      {Protocol::rdp, 11, {}},
      {Protocol::ssh, 11, {{"ssh error!", "Error code: 11, message: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol_name(c.protocol) + " " + std::to_string(c.code));
    // A new recorder for each row, so boxes of earlier rows are not counted again.
    ScopedRecordingDialogs guard;
    // The text comes from the table, so a row checks both functions together: SSH code 130 has no
    // entry, and its box ends in "message: ".
    show_error_code(c.protocol, c.code, get_error_message(c.protocol, c.code));
    EXPECT_EQ(guard.dialogs.boxes, c.boxes);
  }
}

TEST(ShowErrorMessageTest, ConsoleLineOnlyWhenNoBoxCanBeShown) {
  ScopedRecordingDialogs guard;
  ::testing::internal::CaptureStdout();
  show_error_message("Title", "shown in a box");
  // From here on no box can be shown, so the next message has to go to the console.
  guard.dialogs.can_show = false;
  show_error_message("ssh error!", "Error code: 130, message: ");
  show_error_code(Protocol::rdp, 11, "Disconnect by user");
  // Only the second call prints: the first had its box, and the third is an RDP disconnect by the
  // user, which is silent even without a box. The blank before the line end belongs to the empty
  // message.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR! ssh error! Error code: 130, message: \n");
  // The recorder also counts the box that could not be shown, so two of the three calls are
  // listed.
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
  // Without arguments the run fails while looking for its link; with a link that has no token it
  // fails while reading it.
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
    // argv needs writable text, and the row is const, so the arguments are copied. The copies must
    // not be resized once argv points into them.
    std::vector<std::string> arguments = c.arguments;
    std::string program = "gatehop_linux";
    std::vector<char*> argv = {program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    // argc leaves out the closing null: one link makes three argv entries and an argc of 2.
    int status = run_launcher(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR! Error " + c.message + "\n");
    EXPECT_EQ(guard.dialogs.boxes, (Boxes{{"Error", c.message}}));
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace gatehop
