// The launcher's own modules (gatehop_*.so), opened with dlopen only when a
// run needs what they hold: GTK for a window, GIO for the session bus.
#pragma once

#include <string>

namespace gatehop {

// Opens the module `name`, looked for beside the executable first (a build
// tree, or a relocated install) and then in the install's module folder.
// The handle, or nullptr with the reason in `error`. Never closed: the
// toolkits they hold cannot be unloaded safely.
void* open_launcher_module(const std::string& name, std::string& error);

// The launcher's own program (what /proc/self/exe names), to start again;
// "" when it cannot be read.
std::string launcher_path();

}  // namespace gatehop
