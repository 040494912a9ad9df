// The C interface of the session-bus module (gatehop_bus.so). The launcher
// opens it with dlopen only when the bus starts it as a service
// (`gatehop_linux --gapplication-service`): a run from a link loads nothing
// of GIO.
#pragma once

extern "C" {

// Owns the bus name on the session bus and answers
// org.freedesktop.Application on its object path: each vexo: link that Open
// is handed starts `launcher --link-stdin`, which reads the link from a pipe
// (never an argument or the environment), and Open returns at once. Returns
// 0 once the service has had nothing to do for `idle_seconds`, non-zero
// (with a line on standard error) when the bus or the name cannot be had.
typedef int (*gatehop_bus_serve_fn)(const char* launcher, unsigned idle_seconds);
}

#define GATEHOP_BUS_SERVE_SYMBOL "gatehop_bus_serve"
// The bus name, the desktop file's id without ".desktop", and the object path
// that GLib and KDE derive from it.
#define GATEHOP_BUS_NAME "org.gatehop.Launcher"
#define GATEHOP_BUS_OBJECT_PATH "/org/gatehop/Launcher"
