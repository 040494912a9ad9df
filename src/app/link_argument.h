// The link taken out of the process's arguments.
#pragma once

#include <string>
#include <utility>

#include "base/secret.h"

namespace gatehop {

// Copies the argument and overwrites its bytes in place: a plain link holds
// the access token in the clear, and the arguments stay readable by every
// local user in /proc/PID/cmdline for as long as the session runs. The copy
// is wiped when this goes.
class LinkArgument {
 public:
  explicit LinkArgument(char* argument);
  // A link that came by another way than the command line (a hand-over).
  explicit LinkArgument(std::string&& link) : text_(std::move(link)) {}
  LinkArgument(const LinkArgument&) = delete;
  LinkArgument& operator=(const LinkArgument&) = delete;

  const std::string& text() const { return text_.text(); }

 private:
  Secret text_;
};

}  // namespace gatehop
