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

}  // namespace gatehop
