#include "gui/gtk_toolkit.h"

namespace gatehop {

bool gtk_bring_up() {
  static bool backends_set = false;
  if (!backends_set) {
    gdk_set_allowed_backends("x11,wayland");
    backends_set = true;
  }
  return gtk_init_check(nullptr, nullptr);
}

void gtk_flush_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace gatehop
