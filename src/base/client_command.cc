#include "base/client_command.h"

#include "base/text.h"

namespace gatehop {

ClientCommand::~ClientCommand() {
  for (auto& [name, value] : env) wipe_secret(value);
  wipe_secret(typed_password);
}

}  // namespace gatehop
