// The build-time debug switch (cmake -DGATEHOP_DEBUG=ON): trace lines on
// standard output and pauses that wait for ENTER. Off in release builds.
#pragma once

#include <string_view>

namespace gatehop {

inline constexpr bool kDebugBuild = GATEHOP_DEBUG;

// Prints `line` and a line end when the debug switch is on.
void debug_line(std::string_view line);

// Writes `prompt` (no line end) and waits for one line of standard input
// (or its end) when the debug switch is on.
void debug_pause(std::string_view prompt);

// Waits for one line of standard input; the end of input also ends the wait.
void wait_for_enter();

}  // namespace gatehop
