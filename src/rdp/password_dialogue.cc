#include "rdp/password_dialogue.h"

#include "launch/failure.h"

namespace gatehop {

std::string unescape_backslashes(const std::string& element) {
  std::string out;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out.push_back(element[i]);
  }
  return out;
}

int communicate_password(const std::vector<std::string>&, const std::string&, Dialogs&,
                         const DialogueTimeouts&) {
  throw Failure("password dialogue not available yet");
}

}  // namespace gatehop
