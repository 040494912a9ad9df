// Whole-file reads, the way every file of the launcher is read.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace gatehop {

// The whole content of a regular file, or nullopt when it cannot be opened
// and read as a file (missing, a folder, no permission).
std::optional<std::string> read_whole_file(const std::string& path);

// The same, also giving the status of the very file that was read (owner and
// mode of the open descriptor, so a swapped path cannot fool the caller).
std::optional<std::string> read_whole_file(const std::string& path, struct stat& info);

}  // namespace gatehop
