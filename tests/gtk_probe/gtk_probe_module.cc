// A GTK module for the end-to-end tests, loaded into the launcher through
// GTK's own GTK_MODULES hook. It reports every window the dialog module puts
// on screen (title, backend, texts, place and size) and can press one of its
// buttons, so that a test can read a message box and answer a window on a
// display where no pointer tool reaches (a Wayland compositor).
//
//   GATEHOP_GTK_PROBE_LOG=FILE     one line per window once it is mapped:
//                                  "window<TAB>title<TAB>backend<TAB>x,y<TAB>WxH<TAB>texts"
//   GATEHOP_GTK_PROBE_PRESS=LABEL[;LABEL...]  clicks the button labelled so
//                                  (mnemonic underscores ignored) once its window
//                                  is mapped
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string plain_label(const char* label) {
  std::string out;
  for (const char* c = label; c && *c; ++c) {
    if (*c != '_') out.push_back(*c);
  }
  return out;
}

struct Found {
  std::string texts;
  GtkWidget* button = nullptr;
};

void collect(GtkWidget* widget, gpointer data) {
  auto* found = static_cast<Found*>(data);
  if (GTK_IS_LABEL(widget)) {
    if (!found->texts.empty()) found->texts += "|";
    found->texts += gtk_label_get_text(GTK_LABEL(widget));
  }
  if (GTK_IS_BUTTON(widget) && !found->button) {
    const char* wanted = std::getenv("GATEHOP_GTK_PROBE_PRESS");
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    if (wanted && label) {
      // Labels separated by ";": the first in the window that matches.
      std::string list = std::string(";") + wanted + ";";
      std::string item = ";";
      item.append(plain_label(label)).append(";");
      if (list.find(item) != std::string::npos) found->button = widget;
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), collect, data);
  }
}

const char* backend_name() {
  const char* type = G_OBJECT_TYPE_NAME(gdk_display_get_default());
  if (g_str_has_prefix(type, "GdkX11")) return "x11";
  if (g_str_has_prefix(type, "GdkWayland")) return "wayland";
  return type;
}

gboolean report(GtkWidget* widget, GdkEvent*, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), "gatehop-probe-seen")) return FALSE;
  g_object_set_data(G_OBJECT(widget), "gatehop-probe-seen", GINT_TO_POINTER(1));
  Found found;
  collect(widget, &found);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    gdk_window_get_root_origin(gdk_window, &x, &y);
  }
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (const char* log = std::getenv("GATEHOP_GTK_PROBE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      const char* title = gtk_window_get_title(GTK_WINDOW(widget));
      std::fprintf(f, "window\t%s\t%s\t%d,%d\t%dx%d\t%s\n", title ? title : "", backend_name(), x,
                   y, width, height, found.texts.c_str());
      std::fclose(f);
    }
  }
  if (found.button) gtk_button_clicked(GTK_BUTTON(found.button));
  return FALSE;
}

// Every toplevel that GTK creates from now on is watched.
gboolean watch_new_windows(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  GObject* object = G_OBJECT(g_value_get_object(&values[0]));
  if (GTK_IS_WINDOW(object) && !g_object_get_data(object, "gatehop-probe-watched")) {
    g_object_set_data(object, "gatehop-probe-watched", GINT_TO_POINTER(1));
    g_signal_connect_after(object, "map-event", G_CALLBACK(report), nullptr);
  }
  return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint*, gchar***) {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  // A signal is known once its class is: the module loads before any widget.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(realize, 0, watch_new_windows, nullptr, nullptr);
}
