// Whole-file reads, the way every file of the launcher is read.
#pragma once

#include <optional>
#include <string>

namespace gatehop {

// The whole content of a regular file, or nullopt when it cannot be opened
// and read as a file (missing, a folder, no permission).
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace gatehop
