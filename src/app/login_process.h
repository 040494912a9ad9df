#pragma once

#include <functional>

namespace gatehop {

class Command;

// Called after each client run with its exit status.
using ClientEnded = std::function<void(int status)>;

// Builds and runs the client, shows a failed status, gives SSH one more try
// with the other credential, and finishes.
void login_process(Command& command, const ClientEnded& client_ended = nullptr);

}  // namespace gatehop
