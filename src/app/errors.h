// How a run's end reaches the user: the fatal error's box, and the meaning of
// a client's exit status.
#pragma once

#include <optional>
#include <string>

#include "base/protocol.h"
#include "gui/message_box.h"

namespace gatehop {

struct FatalError;

// Shows the "Error" box of a fatal error. The entry point calls it where it
// catches the error, before the clean-up of the run (check-in, pinned file),
// and then ends the run with status 1.
void show_fatal_error(const FatalError& fatal);

// Shows a client's non-zero exit status ("{protocol} error!"), or nothing for
// an RDP disconnect by the user (11).
void show_error_code(const std::optional<Protocol>& protocol, int error_code,
                     const std::string& error_message);

// The fixed message for a client's exit status, or "" when the protocol has
// no table or its table has no row for the code.
std::string get_error_message(const std::optional<Protocol>& protocol, int error_code);

}  // namespace gatehop
