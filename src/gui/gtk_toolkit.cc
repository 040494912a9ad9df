#include "gui/gtk_toolkit.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <csetjmp>

namespace gatehop {
namespace {

// Set once an X connection was lost: GTK's state is then unusable.
bool g_display_lost = false;
// Where a lost display returns to, while a window runs.
sigjmp_buf* g_back_from_lost_display = nullptr;

// Xlib ends the process when its I/O error handler returns, and GDK's own
// handler exits at once; a desktop logout would then skip the launcher's
// clean-up (the check-in). Jumping back to the window's caller is the way
// out that Xlib leaves: the connection and GTK's loop are abandoned, never
// used again, and the launcher goes on without windows.
int on_lost_display(Display*) {
  g_display_lost = true;
  if (g_back_from_lost_display) siglongjmp(*g_back_from_lost_display, 1);
  return 0;  // outside a window: Xlib ends the process, as before
}

// The window goes as if closed by the user; the source itself is removed
// with the window.
gboolean on_cancel(gint, GIOCondition, gpointer window) {
  if (GTK_IS_DIALOG(window)) {
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
  } else {
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool gtk_bring_up() {
  if (g_display_lost) return false;
  static bool backends_set = false;
  if (!backends_set) {
    gdk_set_allowed_backends("x11,wayland");
    backends_set = true;
  }
  if (!gtk_init_check(nullptr, nullptr)) return false;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_lost_display);
  return true;
}

void gtk_flush_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool gtk_run_window(GtkWidget* window, int cancel_fd, void (*show)(GtkWidget*, void*),
                    void* data) {
  sigjmp_buf back;
  if (sigsetjmp(back, 0) != 0) {
    g_back_from_lost_display = nullptr;
    return false;
  }
  g_back_from_lost_display = &back;
  guint cancel = cancel_fd >= 0 ? g_unix_fd_add(cancel_fd, G_IO_IN, on_cancel, window) : 0;
  // Whichever way the window goes, the source must not outlive it.
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](gpointer id) {
                             if (guint source = GPOINTER_TO_UINT(id)) g_source_remove(source);
                           }),
                           GUINT_TO_POINTER(cancel));
  show(window, data);
  gtk_flush_events();
  g_back_from_lost_display = nullptr;
  return true;
}

}  // namespace gatehop
