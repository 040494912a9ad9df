// The run an opener starts with the link as its argument, detached from it.
//
// xdg-open outside a known desktop starts the desktop entry's Exec line and
// waits for it, holding the link in its own command line (readable by every
// local user) all that time. For an RDP link the launcher's run is the
// session, so the link would be there until the session ends. Started as
// `gatehop_linux --detach LINK`, the launcher hands the link to a run of its
// own in a session of its own, through a pipe (`--link-stdin`, as the
// session-bus service does), and returns at once: the opener ends, and with
// it the link's last command line.
#pragma once

#include <string>

#include "base/process.h"

namespace gatehop {

// Copies and blanks `argument` (the link), starts `launcher --link-stdin`
// with the link on its standard input and leaves it running. 0 once it has
// started; 1 after a box saying why it could not.
int start_detached_run(char* argument, ProcessRunner& processes, const std::string& launcher);

}  // namespace gatehop
