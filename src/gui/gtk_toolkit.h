// Bringing GTK up inside the dialog module, once per dialog.
#pragma once

#include <gtk/gtk.h>

namespace gatehop {

// Brings the toolkit up, on X11 when it can (also through XWayland, where a
// dock window, centring and keep-above work) and on Wayland otherwise, so that
// a window still appears on a compositor without XWayland. False when no
// display can be opened.
bool gtk_bring_up();

// Lets GTK handle what a destroyed window left pending, so it leaves the screen.
void gtk_flush_events();

// Runs `show` (which builds and shows `window`, and runs GTK's loop until the
// window is gone) with the window closed early when `cancel_fd` becomes
// readable (left unread). False when the display went away meanwhile: the
// toolkit is then given up for the rest of the process, and its loop is
// never entered again.
bool gtk_run_window(GtkWidget* window, int cancel_fd, void (*show)(GtkWidget* window, void* data),
                    void* data);

}  // namespace gatehop
