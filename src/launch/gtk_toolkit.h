// Bringing GTK up inside the dialog module, once per dialog.
#pragma once

#include <gtk/gtk.h>

namespace gatehop {

// Brings the toolkit up, on X11 when it can (also through XWayland, where a
// dock window, centring and keep-above work) and on Wayland otherwise, so that
// a window still appears on a compositor without XWayland. False when no
// display can be opened.
bool gtk_bring_up();

// Keeps `window` in the middle of its monitor's work area, also under window
// managers that place new windows themselves and ignore GTK's centring hint.
// Does nothing where windows cannot place themselves (Wayland).
void gtk_keep_centred(GtkWindow* window);

// Lets GTK handle what a destroyed window left pending, so it leaves the screen.
void gtk_flush_events();

}  // namespace gatehop
