// How failures reach the user: message boxes, the fatal exit, and the meaning
// of a client's exit status.
#pragma once

#include <string>

namespace gatehop {

// A modal error box; the line "ERROR! {title} {message}" on standard output
// when no box can be shown.
void show_error_message(const std::string& title, const std::string& message);

// show_error_message("Error", message), then throws FatalError, which only
// the entry point catches: it ends the run with status 1 once the clean-up
// of the run (check-in, pinned file) has run on the way up.
[[noreturn]] void exit_with_error(const std::string& message);

// Shows a client's non-zero exit status ("{protocol} error!"), or nothing for
// an RDP disconnect by the user (11).
void show_error_code(const std::string& protocol, int error_code, const std::string& error_message);

// The fixed message for a client's exit status, or "" when the protocol has
// no table or its table has no row for the code.
std::string get_error_message(const std::string& protocol, int error_code);

}  // namespace gatehop
