// The options that no link can be (links begin with "vexo://"): --version,
// --check with an optional vault URL, --browser-policy BROWSER ORIGIN..., and
// --gapplication-service, with which the session bus starts the launcher
// (packaging/org.gatehop.Launcher.service).
#pragma once

#include <optional>
#include <string_view>

namespace gatehop {

// The option of GLib's D-Bus activated applications, which the service file
// names.
inline constexpr std::string_view kServiceOption = "--gapplication-service";

// Runs the option that the arguments give and returns its exit status, or
// nothing when they give none: a link run then follows, with the argument
// rules it has always had.
std::optional<int> run_option(int argc, char** argv);

}  // namespace gatehop
