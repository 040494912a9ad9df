// The options that no link can be (links begin with "vexo://"): --version,
// --check with an optional vault URL, and --browser-policy BROWSER ORIGIN...
#pragma once

#include <optional>

namespace gatehop {

// Runs the option that the arguments give and returns its exit status, or
// nothing when they give none: a link run then follows, with the argument
// rules it has always had.
std::optional<int> run_option(int argc, char** argv);

}  // namespace gatehop
