#include "app/login_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/login_world.h"

namespace gatehop {
namespace {

using fakes::kCheckinPath;
using fakes::LoginWorld;
using fakes::MessageBox;
using Boxes = std::vector<MessageBox>;

// Exclusive checkouts, so that finish shows up as one check-in request.
void exclusive(LoginWorld& w) {
  // Has to be the exact text that exclusive_checkout compares with.
  w.target["permitted_checkout_types"] = "exclusive only";
  w.target["max_exclusive_duration"] = 600;
}

TEST(LoginProcessTest, ReportsFailuresAndRetriesSshOnceWithTheOtherCredential) {
  const Json both = {{"password", "pw"}, {"private key", "KEY"}};
  const Json password_only = {{"password", "pw"}};
  struct {
    std::string what;
    std::string target_type;
    Json result;
    std::deque<int> statuses;
    std::vector<std::string> programs;  // the clients run, in order
    Boxes boxes;
  } cases[] = {
      {"success", "linux", both, {0}, {"/usr/bin/sshpass"}, {}},
      {"password refused, key also fails",
       "linux",
       both,
       {5, 255},
       {"/usr/bin/sshpass", "ssh"},
       {{"ssh error!", "Error code: 5, message: Invalid/incorrect password (sshpass)"},
        {"ssh error!", "Error code: 255, message: Permission denied (publickey)"}}},
      {"password refused, key works",
       "linux",
       both,
       {5, 0},
       {"/usr/bin/sshpass", "ssh"},
       {{"ssh error!", "Error code: 5, message: Invalid/incorrect password (sshpass)"}}},
      {"one credential: no second run",
       "linux",
       password_only,
       {5},
       {"/usr/bin/sshpass"},
       {{"ssh error!", "Error code: 5, message: Invalid/incorrect password (sshpass)"}}},
      {"killed by a signal",
       "linux",
       password_only,
       {-15},
       {"/usr/bin/sshpass"},
       {{"ssh error!", "Error code: -15, message: "}}},
      // The RDP client gets its password typed at its prompt by the prompt
      // script, which tells a session that ran from a client that gave up.
      {"rdp session ran", "windows", password_only, {0}, {"/usr/bin/xfreerdp"}, {}},
      {"rdp failure: no second run",
       "windows",
       password_only,
       {147},
       {"/usr/bin/xfreerdp"},
       {{"rdp error!", "Error code: 1002, message: Communication error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginWorld w;
    exclusive(w);
    w.target["target_type"] = c.target_type;
    w.checkout = {{"result", c.result}};
    // Start with the password where there is one.
    w.home.write(".config/vexo/gatehop_default.conf",
                 "[SSH CLIENT]\nPreferred login credential = pass\n");
    w.runner.statuses = c.statuses;
    auto command = w.prepare();
    login_process(*command);

    EXPECT_EQ(w.runner.clients, c.programs);
    EXPECT_EQ(w.fatal.dialogs.boxes, c.boxes);
    EXPECT_EQ(w.http.requests_for("POST", kCheckinPath).size(), 1u);
    EXPECT_EQ(w.http.calls().back(), std::string("POST ") + kCheckinPath);
  }
}

// An invalid RDP option is refused while preparing: nothing is checked out,
// so nothing is checked in.
TEST(LoginProcessTest, BuildRefusalNeedsNoCheckIn) {
  LoginWorld w;
  exclusive(w);
  w.target["target_type"] = "windows";
  w.home.write(".config/vexo/gatehop_web01.conf", "[RDP CLIENT]\nfullscreen = yes\n");
  EXPECT_THROW(w.prepare(), Failure);
  // The refusal has to come before any program is started, not only before the requests.
  EXPECT_TRUE(w.runner.runs.empty());
  EXPECT_TRUE(w.http.requests_for("POST", fakes::kCheckoutPath).empty());
  EXPECT_TRUE(w.http.requests_for("POST", kCheckinPath).empty());
}

}  // namespace
}  // namespace gatehop
