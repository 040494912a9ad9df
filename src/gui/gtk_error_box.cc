// The error message box of the dialog module.
#include <gtk/gtk.h>

#include "gui/gtk_toolkit.h"
#include "gui/gui_module.h"

extern "C" __attribute__((visibility("default"))) int gatehop_gui_error_box(const char* title,
                                                                           const char* message,
                                                                           int cancel_fd) {
  if (!gatehop::gtk_bring_up()) return 1;
  // No parent window: the box is the run's only window, modal on its own.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", message);
  gtk_window_set_title(GTK_WINDOW(box), title);
  // GTK 3 message dialogs no longer draw their type's icon by themselves; the
  // error icon is what tells a user at a glance that something failed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
  gtk_widget_show(icon);
#pragma GCC diagnostic pop
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  auto run = [](GtkWidget* window, void*) {
    gtk_dialog_run(GTK_DIALOG(window));
    gtk_widget_destroy(window);
  };
  // A display that went away took the box with it: the message was shown.
  gatehop::gtk_run_window(box, cancel_fd, run, nullptr);
  return 0;
}
