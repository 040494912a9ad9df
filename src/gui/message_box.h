// The error message box, with a console line where no box can be shown.
#pragma once

#include <string>

namespace gatehop {

class Dialogs;

// A modal error box; the line "ERROR! {title} {message}" on standard output
// when no box can be shown.
void show_error_message(const std::string& title, const std::string& message);
// The same through `dialogs`, for code that is handed its dialogs.
void show_error_message(Dialogs& dialogs, const std::string& title, const std::string& message);

}  // namespace gatehop
