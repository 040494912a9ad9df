#include "gui/message_box.h"

#include <cstdio>

#include "gui/dialogs.h"

namespace gatehop {

void show_error_message(const std::string& title, const std::string& message) {
  show_error_message(dialogs(), title, message);
}

void show_error_message(Dialogs& dialogs, const std::string& title, const std::string& message) {
  std::fflush(stdout);
  if (dialogs.error_box(title, message)) return;
  std::printf("ERROR! %s %s\n", title.c_str(), message.c_str());
  std::fflush(stdout);
}

}  // namespace gatehop
