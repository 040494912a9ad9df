// The launcher as a D-Bus activated application (bus/bus_module.h).
//
// Desktops that honour DBusActivatable (GLib's launchers, which Firefox and
// `gio open` use, and KDE's) hand the link over the user's own session bus
// instead of a command line that every local user can read. Each link gets
// a run of its own, an ordinary one (message boxes, the terminal hand-over
// for SSH), which reads it from a pipe.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus_module.h"

namespace {

// The longest link a run reads from its pipe (base/files.h's limit on small
// files): written whole before Open returns, as a pipe holds that much.
constexpr gsize kMaxLink = 64 * 1024;

constexpr char kInterface[] = R"(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

struct Service {
  std::string launcher;
  unsigned idle_seconds = 10;
  GMainLoop* loop = nullptr;
  guint idle_source = 0;
  bool leaving = false;  // the name is being given back: its loss is no failure
  int status = 0;
};

gboolean idle_over(gpointer data) {
  auto* service = static_cast<Service*>(data);
  service->idle_source = 0;
  g_main_loop_quit(service->loop);
  return G_SOURCE_REMOVE;
}

// The service ends when no call came for its idle time; every call starts
// the count again. The runs it started go on without it.
void restart_idle_count(Service& service) {
  if (service.idle_source) g_source_remove(service.idle_source);
  service.idle_source = g_timeout_add_seconds(service.idle_seconds, idle_over, &service);
}

bool is_vexo_link(const char* uri) {
  return g_ascii_strncasecmp(uri, "vexo:", 5) == 0 && std::strlen(uri) <= kMaxLink;
}

// The startup notification of the click, passed to the run as a desktop
// passes it to a program it starts.
void pass_startup_ids(GSubprocessLauncher* launcher, GVariant* platform_data) {
  const char* value = nullptr;
  if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &value)) {
    g_subprocess_launcher_setenv(launcher, "DESKTOP_STARTUP_ID", value, TRUE);
  }
  if (g_variant_lookup(platform_data, "activation-token", "&s", &value)) {
    g_subprocess_launcher_setenv(launcher, "XDG_ACTIVATION_TOKEN", value, TRUE);
  }
}

// Starts `launcher --link-stdin` and writes the link into its standard input.
bool start_run(const Service& service, const char* uri, GVariant* platform_data, GError** error) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_PIPE);
  g_subprocess_launcher_unsetenv(launcher, "DESKTOP_STARTUP_ID");
  g_subprocess_launcher_unsetenv(launcher, "XDG_ACTIVATION_TOKEN");
  pass_startup_ids(launcher, platform_data);
  const char* argv[] = {service.launcher.c_str(), "--link-stdin", nullptr};
  GSubprocess* run = g_subprocess_launcher_spawnv(launcher, argv, error);
  g_object_unref(launcher);
  if (!run) return false;
  GOutputStream* input = g_subprocess_get_stdin_pipe(run);
  bool written = g_output_stream_write_all(input, uri, std::strlen(uri), nullptr, nullptr, error) &&
                 g_output_stream_close(input, nullptr, error);
  // GSubprocess reaps the run when it ends, with or without this object.
  g_object_unref(run);
  return written;
}

void open_links(Service& service, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* uris = nullptr;
  GVariant* platform_data = nullptr;
  g_variant_get(parameters, "(@as@a{sv})", &uris, &platform_data);
  gsize count = 0;
  const char** links = g_variant_get_strv(uris, &count);
  bool all_links = count > 0;
  for (gsize i = 0; i < count; ++i) all_links = all_links && is_vexo_link(links[i]);
  if (!all_links) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the launcher opens vexo: links only");
  } else {
    GError* error = nullptr;
    for (gsize i = 0; i < count && !error; ++i) start_run(service, links[i], platform_data, &error);
    if (error) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED,
                                            "cannot start the launcher: %s", error->message);
      g_error_free(error);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  g_free(links);
  g_variant_unref(platform_data);
  g_variant_unref(uris);
}

void handle_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  restart_idle_count(*service);
  if (std::strcmp(method, "Open") == 0) {
    open_links(*service, parameters, invocation);
  } else if (std::strcmp(method, "Activate") == 0) {
    // Started without a link there is nothing to show.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    const char* action = nullptr;
    g_variant_get_child(parameters, 0, "&s", &action);
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                          "the launcher has no action \"%s\"", action);
  }
}

void name_lost(GDBusConnection* bus, const char* name, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (service->leaving) return;
  // A bus that went away (the session ended; GLib passes no connection then)
  // leaves nothing to serve; a name that another process holds is a service
  // started twice.
  if (bus && !g_dbus_connection_is_closed(bus)) {
    std::fprintf(stderr, "gatehop_linux: the session bus name %s is not ours\n", name);
    service->status = 1;
  }
  g_main_loop_quit(service->loop);
}

// Until the bus has taken the name back it routes calls to this service: a
// click in the moment between the idle end and the release would otherwise
// meet a service that leaves without answering, and be lost. The bus answers
// ReleaseName after every call it routed here, and GDBus has queued those
// calls for this thread by the time that answer arrives; they are served
// before the service ends. A call after the release starts a new service.
void give_the_name_back(Service& service, GDBusConnection* bus) {
  service.leaving = true;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", GATEHOP_BUS_NAME), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gatehop_bus_serve(const char* launcher,
                                                                        unsigned idle_seconds) {
  Service service;
  service.launcher = launcher;
  service.idle_seconds = idle_seconds;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "gatehop_linux: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {handle_call, nullptr, nullptr, {}};
  guint object = g_dbus_connection_register_object(bus, GATEHOP_BUS_OBJECT_PATH, node->interfaces[0],
                                                   &vtable, &service, nullptr, &error);
  if (!object) {
    std::fprintf(stderr, "gatehop_linux: %s\n", error->message);
    g_error_free(error);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 1;
  }
  service.loop = g_main_loop_new(nullptr, FALSE);
  // Registered before the name is taken: a call queued for the name finds
  // the object.
  guint owner = g_bus_own_name_on_connection(bus, GATEHOP_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             nullptr, name_lost, &service, nullptr);
  restart_idle_count(service);
  g_main_loop_run(service.loop);
  if (service.status == 0) give_the_name_back(service, bus);
  if (service.idle_source) g_source_remove(service.idle_source);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_main_loop_unref(service.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return service.status;
}
