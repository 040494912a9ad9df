// The error message box, with a console line where no box can be shown.
#pragma once

#include <string>

namespace gatehop {

// A modal error box; the line "ERROR! {title} {message}" on standard output
// when no box can be shown.
void show_error_message(const std::string& title, const std::string& message);

}  // namespace gatehop
