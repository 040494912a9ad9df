// The C interface of the GTK dialog module (gatehop_gui.so). The launcher
// opens the module with dlopen only when it has a dialog to show.
#pragma once

#include <stddef.h>

extern "C" {

// Each window closes by itself when `cancel_fd` (the launcher's termination
// pipe, or -1) becomes readable, which it leaves unread, and when the display
// goes away under it (a desktop logout): the launcher's clean-up then runs.

// Shows a modal error message box and returns 0 once it is dismissed or
// closed; returns non-zero, showing nothing, when the toolkit cannot be
// brought up.
typedef int (*gatehop_gui_error_box_fn)(const char* title, const char* message, int cancel_fd);

// Shows the certificate question window. Returns 0 and writes 'Y', 'T' or 'N'
// to *answer once the window is gone ('N' unless a button said otherwise);
// returns non-zero with a text in `error` when the toolkit cannot be brought
// up.
typedef int (*gatehop_gui_ask_certificate_fn)(char* answer, char* error, size_t error_size,
                                              int cancel_fd);
}

#define GATEHOP_GUI_ERROR_BOX_SYMBOL "gatehop_gui_error_box"
#define GATEHOP_GUI_ASK_CERTIFICATE_SYMBOL "gatehop_gui_ask_certificate"
