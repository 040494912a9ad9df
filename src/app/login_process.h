#pragma once

namespace gatehop {

class Command;

// Builds and runs the client, shows a failed status, gives SSH one more try
// with the other credential, and finishes.
void login_process(Command& command);

}  // namespace gatehop
