// What both fuzz targets need: the launcher's fatal exit and its message
// boxes turned into something a fuzz run survives.
#pragma once

#include <string>

#include "launch/dialogs.h"
#include "launch/errors.h"

namespace gatehop::fuzz {

// Thrown by exit_with_error instead of ending the process. Not a
// std::exception, so no handler in the launcher's code can swallow it.
struct FatalExit {};

[[noreturn]] inline void throw_fatal_exit(const std::string&) { throw FatalExit{}; }

// Message boxes that show nothing and print nothing: a fuzz run makes
// millions of them.
class SilentDialogs : public Dialogs {
 public:
  bool error_box(const std::string&, const std::string&) override { return true; }
  std::string ask_certificate() override { return "N"; }
};

inline void install_quiet_failures() {
  static SilentDialogs silent;
  set_dialogs(&silent);
  set_fatal_hook(&throw_fatal_exit);
}

}  // namespace gatehop::fuzz
