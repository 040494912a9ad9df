// The program's entry, apart from main itself so tests can drive it.
#pragma once

namespace gatehop {

// Checks the arguments, prepares and runs the login, and handles every
// failure that nothing else handles. Returns the exit status.
int run_launcher(int argc, char** argv);

}  // namespace gatehop
