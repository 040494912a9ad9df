/*
 * Prints trace lines and pauses on standard output, doing nothing unless kDebugBuild is set.
 */
#include "base/debug.h"

#include <cstdio>
#include <iostream>

namespace gatehop {

void wait_for_enter() {
  // Shows a prompt without a line end before the read blocks.
  std::fflush(stdout);
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

void debug_line(std::string_view line) {
  if constexpr (kDebugBuild) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void debug_pause(std::string_view prompt) {
  if constexpr (kDebugBuild) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    wait_for_enter();
  }
}

}  // namespace gatehop
