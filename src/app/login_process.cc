#include "app/login_process.h"

#include "app/errors.h"
#include "base/protocol.h"
#include "base/debug.h"
#include "session/command.h"

namespace gatehop {
namespace {

void report(const Command& command, int status) {
  show_error_code(command.protocol(), status, get_error_message(command.protocol(), status));
}

}  // namespace

void login_process(Command& command) {
  command.build();
  int status = command.exec();
  if (status != 0) {
    report(command, status);
    if (command.change_login_credential()) {
      command.build();
      status = command.exec();
      if (status != 0) report(command, status);
    }
  }
  command.finish();
  debug_pause("end, press ENTER to quit");
}

}  // namespace gatehop
