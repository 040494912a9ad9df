// The window that asks whether to trust a certificate the RDP client could
// not verify.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "gui/gtk_toolkit.h"
#include "gui/gui_module.h"

namespace {

struct Choice {
  const char* label;
  char letter;
};

constexpr Choice kChoices[] = {{"Yes", 'Y'}, {"Temporarily yes", 'T'}, {"No", 'N'}};

struct Question {
  GtkWidget* window;
  char answer;
};

struct Button {
  Question* question;
  char letter;
};

void on_choice(GtkButton*, gpointer data) {
  auto* button = static_cast<Button*>(data);
  button->question->answer = button->letter;
  gtk_widget_destroy(button->question->window);
}

void set_margins(GtkWidget* widget, int horizontal, int vertical) {
  gtk_widget_set_margin_start(widget, horizontal);
  gtk_widget_set_margin_end(widget, horizontal);
  gtk_widget_set_margin_top(widget, vertical);
  gtk_widget_set_margin_bottom(widget, vertical);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gatehop_gui_ask_certificate(
    char* answer, char* error, size_t error_size, int cancel_fd) {
  if (!gatehop::gtk_bring_up()) {
    const char* display = std::getenv("DISPLAY");
    if (error && error_size > 0) {
      std::snprintf(error, error_size, "cannot open display: %s", display ? display : "");
    }
    return 1;
  }

  // No answer until a button says otherwise: a window that goes away any
  // other way must not trust the certificate.
  Question question{gtk_window_new(GTK_WINDOW_TOPLEVEL), 'N'};
  GtkWindow* window = GTK_WINDOW(question.window);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_default_size(window, 400, 100);
  // The default size alone is only a wish; the request keeps the window from
  // shrinking to its contents.
  gtk_widget_set_size_request(question.window, 400, 100);
  gtk_window_set_title(window, "vexo");
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);

  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), rows);

  GtkWidget* upper = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  set_margins(upper, 10, 10);
  gtk_widget_set_halign(upper, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(upper),
                    gtk_label_new("Certificate could not be verified, connect anyway?"));
  gtk_box_pack_start(GTK_BOX(rows), upper, FALSE, FALSE, 0);

  GtkWidget* lower = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  set_margins(lower, 5, 5);
  gtk_widget_set_halign(lower, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(rows), lower, FALSE, FALSE, 0);

  Button buttons[G_N_ELEMENTS(kChoices)];
  for (std::size_t i = 0; i < G_N_ELEMENTS(kChoices); ++i) {
    buttons[i] = {&question, kChoices[i].letter};
    GtkWidget* button = gtk_button_new_with_label(kChoices[i].label);
    gtk_widget_set_margin_start(button, 5);
    gtk_widget_set_margin_end(button, 5);
    g_signal_connect(button, "clicked", G_CALLBACK(on_choice), &buttons[i]);
    gtk_box_pack_start(GTK_BOX(lower), button, FALSE, FALSE, 0);
  }

  g_signal_connect(question.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto run = [](GtkWidget* window, void*) {
    gtk_widget_show_all(window);
    gtk_main();
  };
  // Closed by a termination signal or gone with the display: no button said
  // yes, so the answer stays "N".
  *answer = gatehop::gtk_run_window(question.window, cancel_fd, run, nullptr) ? question.answer
                                                                              : 'N';
  return 0;
}
