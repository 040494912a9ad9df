// What both fuzz targets need: message boxes that a fuzz run survives, and
// the fatal error that the targets catch (base/fatal_error.h).
#pragma once

#include <string>

#include "base/fatal_error.h"
#include "gui/dialogs.h"

namespace gatehop::fuzz {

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
}

}  // namespace gatehop::fuzz
