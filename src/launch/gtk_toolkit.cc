#include "launch/gtk_toolkit.h"

namespace gatehop {
namespace {

void move_to_centre(GtkWidget* widget, gpointer) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window),
                                                          gdk_window);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

}  // namespace

bool gtk_bring_up() {
  static bool backends_set = false;
  if (!backends_set) {
    gdk_set_allowed_backends("x11,wayland");
    backends_set = true;
  }
  return gtk_init_check(nullptr, nullptr);
}

void gtk_keep_centred(GtkWindow* window) {
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  // Some managers (weston's for XWayland) put a new window where they like;
  // a move once it is on screen is a request they do follow.
  g_signal_connect(window, "map", G_CALLBACK(move_to_centre), nullptr);
}

void gtk_flush_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace gatehop
