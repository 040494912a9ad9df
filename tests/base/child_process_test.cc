#include "base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "base/termination.h"
#include "base/unique_fd.h"

extern char** environ;

namespace gatehop {
namespace {

using namespace std::chrono_literals;
using Wake = ChildProcess::Wake;

// Starts `script`; its descriptor 3 is `fd3` when one is given.
pid_t start_shell(const std::string& script, int fd3 = -1) {
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts `script` and returns once it has run `ready` (which the script
// calls after setting its traps), so that no signal can come before them.
pid_t start_shell_when_ready(const std::string& script) {
  UniqueFd ready_read, ready_write;
  EXPECT_TRUE(open_pipe(ready_read, ready_write));
  pid_t pid = start_shell("ready() { echo >&3; exec 3>&-; }; " + script, ready_write.get());
  ready_write.reset();
  char byte;
  EXPECT_EQ(read(ready_read.get(), &byte, 1), 1);
  return pid;
}

// Long enough that a test which waited it out would be killed by CTest's
// time-out instead of passing.
constexpr auto kForever = 3600s;

TEST(ChildProcessTest, WaitReturnsTheStatusOfAnEndedChild) {
  struct {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child(start_shell(c.script));
    EXPECT_EQ(child.wait(kForever), c.status);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.status(), c.status);
  }
}

TEST(ChildProcessTest, AWaitWithALimitLeavesARunningChildAlone) {
  ChildProcess child(start_shell("exec sleep 600"));
  EXPECT_EQ(child.wait(1ms), std::nullopt);
  EXPECT_TRUE(child.running());
  child.stop(SIGTERM, kForever);
  EXPECT_EQ(child.status(), -SIGTERM);
}

TEST(ChildProcessTest, AChildThatIgnoresTheSignalIsKilledAfterTheGrace) {
  ChildProcess child(start_shell_when_ready("trap '' TERM; ready; while :; do sleep 1; done"));
  child.stop(SIGTERM, 1ms);
  EXPECT_EQ(child.status(), -SIGKILL);
}

TEST(ChildProcessTest, ReadableDescriptorWakesTheWait) {
  UniqueFd read_end, write_end;
  ASSERT_TRUE(open_pipe(read_end, write_end));
  ChildProcess child(start_shell("exec sleep 600"));
  ASSERT_TRUE(write_all(write_end.get(), "x"));
  EXPECT_EQ(child.wait_until(ChildProcess::Clock::now() + kForever, read_end.get()),
            Wake::kReadable);
  EXPECT_EQ(child.wait_until(ChildProcess::Clock::now() + 1ms), Wake::kTimeout);
}

// The child sends the signal itself, so it arrives while the wait runs.
TEST(ChildProcessTest, ATerminationSignalIsPassedOnAndThrown) {
  TerminationSignals signals;
  ChildProcess child(start_shell("kill -TERM $PPID; exec sleep 600"));
  std::optional<int> ended_by;
  try {
    child.wait(kForever);
  } catch (const Terminated& terminated) {
    ended_by = terminated.signal;
  }
  EXPECT_EQ(ended_by, SIGTERM);
  EXPECT_EQ(child.status(), -SIGTERM);
  EXPECT_FALSE(take_termination());
}

// A second signal while a child that ignores the first is given its grace:
// the child is killed at once, and the signal stays for the caller.
TEST(ChildProcessTest, ASignalDuringTheGraceKillsAtOnce) {
  TerminationSignals signals;
  ChildProcess child(
      start_shell_when_ready("trap 'kill -TERM $PPID' TERM; ready; while :; do sleep 1; done"));
  child.stop(SIGTERM, kForever);
  EXPECT_EQ(child.status(), -SIGKILL);
  EXPECT_TRUE(take_termination());
}

TEST(ChildProcessTest, AChildStillRunningAtTheEndIsKilledAndReaped) {
  pid_t pid = start_shell("exec sleep 600");
  { ChildProcess child(pid); }
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie is left under its pid
}

}  // namespace
}  // namespace gatehop
