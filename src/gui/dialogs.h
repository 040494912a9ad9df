// The seam between the launcher's logic and its windows.
#pragma once

#include <string>

namespace gatehop {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows an error message box and returns once it is dismissed; false when
  // no box could be shown (no display, no toolkit).
  virtual bool error_box(const std::string& title, const std::string& message) = 0;
  // Asks whether to trust an unverified RDP certificate: "Y", "T" or "N".
  // Throws Failure when the window cannot be shown.
  virtual std::string ask_certificate() = 0;
};

// The dialogs of this run: the GTK module unless a test installed others.
Dialogs& dialogs();
// Replaces the dialogs of this run (tests); nullptr restores the real ones.
void set_dialogs(Dialogs* replacement);

// Why the GTK module does not load or lacks an entry point, "" when it loads.
// Loading needs no display: nothing is shown.
std::string dialog_module_problem();

}  // namespace gatehop
