#include "app/detached_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fakes/fatal.h"

namespace gatehop {
namespace {

// Keeps what it was asked to start; starts nothing.
class SpecRecorder : public ProcessRunner {
 public:
  LaunchResult launch(const LaunchSpec& spec) override {
    if (fail) throw Failure("no such program");
    argv = spec.argv;
    in = spec.in;
    input = spec.input.text();
    new_session = spec.new_session;
    limit = spec.limit;
    left_running = spec.leave_running && !spec.leave_running();
    return {};
  }
  bool can_run(const std::string&) override { return true; }

  bool fail = false;
  std::vector<std::string> argv;
  Stream in = Stream::kInherit;
  std::string input;
  bool new_session = false;
  std::optional<std::chrono::milliseconds> limit;
  bool left_running = false;
};

constexpr char kLink[] = "vexo://token=T+keystow_url=https://vault+account_id=7";

// The link goes to a run of the launcher's own through its standard input,
// in a session of its own, not waited for; the argument is blanked.
TEST(DetachedRunTest, TheLinkGoesThroughAPipeToARunLeftRunning) {
  std::vector<char> argument(kLink, kLink + sizeof kLink);
  SpecRecorder processes;
  EXPECT_EQ(start_detached_run(argument.data(), processes, "/usr/bin/gatehop_linux"), 0);
  EXPECT_EQ(processes.argv, (std::vector<std::string>{"/usr/bin/gatehop_linux", "--link-stdin"}));
  EXPECT_EQ(processes.in, Stream::kInput);
  EXPECT_EQ(processes.input, kLink);
  EXPECT_TRUE(processes.new_session);
  EXPECT_EQ(processes.limit, std::chrono::milliseconds{0});
  EXPECT_TRUE(processes.left_running);
  EXPECT_EQ(std::string(argument.data(), std::strlen(kLink)).find_first_not_of('\0'),
            std::string::npos);
}

// A run that cannot be started is told in a box, and the opener gets 1.
TEST(DetachedRunTest, ARunThatCannotStartIsShown) {
  fakes::ScopedRecordingDialogs dialogs;
  for (bool unknown_path : {false, true}) {
    std::vector<char> argument(kLink, kLink + sizeof kLink);
    SpecRecorder processes;
    processes.fail = !unknown_path;
    EXPECT_EQ(start_detached_run(argument.data(), processes,
                                 unknown_path ? "" : "/usr/bin/gatehop_linux"),
              1);
  }
  const auto& boxes = dialogs.dialogs.boxes;
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (fakes::MessageBox{"Error",
                                         "the launcher could not start its run: no such program"}));
  EXPECT_EQ(boxes[1].title, "Error");
  EXPECT_EQ(boxes[1].message.find("vexo://"), std::string::npos);
}

}  // namespace
}  // namespace gatehop
