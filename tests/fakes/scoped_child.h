// A shell script run as a child of the test, killed and reaped at the end.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "base/child_process.h"

extern char** environ;

namespace gatehop::fakes {

class ScopedChild {
 public:
  explicit ScopedChild(const std::string& script) {
    std::vector<std::string> args = {"/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    child_ = ChildProcess(pid_);
  }

  pid_t pid() const { return pid_; }
  // Waits for its end (its pid is then free).
  void wait() { child_.wait(); }
  void stop() { child_.stop(SIGKILL, {}); }

 private:
  pid_t pid_ = -1;
  ChildProcess child_;
};

}  // namespace gatehop::fakes
