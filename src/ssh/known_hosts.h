// The line of the known-hosts file in which a run pins the host key that the
// vault holds for a target (the file itself is the session's: session/run_files.h).
#pragma once

#include <string>

namespace gatehop {

// "{host} {key type} {key}\n": the pinned file's one line.
std::string known_hosts_line(const std::string& host, const std::string& key_type,
                             const std::string& key);

}  // namespace gatehop
