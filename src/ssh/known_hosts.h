// The known-hosts file in which the launcher pins the host key that the vault
// holds for a target.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace gatehop {

// Told the path of a file about to be made, before it exists (the run's
// journal lists it, so that a run killed right after still has it removed).
using FileAnnouncer = std::function<void(const std::string& path)>;

// Creates an empty pinned file of this run's own, "known_hosts.XXXXXX" with a
// unique suffix and mode 0600, in `dir` (made, private, when missing), and
// returns its absolute path. No other run reads or deletes it, so a pin never
// outlives the run that wrote it or vouches for another run's host. Throws
// Failure when the folder or the file cannot be created. `announce`, when
// given, hears the path first (for create_private_file too).
std::string create_pin_file(const std::string& dir, const FileAnnouncer& announce = nullptr);

// Creates "{stem}.XXXXXX" with a unique suffix and mode 0600 in `dir` (made,
// private, when missing), holding `content`, and returns its absolute path.
// For files that steer ssh (its configuration, the key it offers): refused
// unless `dir` is the user's own and no one else may write in it, or another
// user could put a file of theirs in its place. Throws Failure.
std::string create_private_file(const std::string& dir, const std::string& stem,
                                std::string_view content,
                                const FileAnnouncer& announce = nullptr);

// Deletes a file that create_private_file made; any failure is ignored.
void remove_private_file(const std::string& path);

// Makes the pinned file at `path` hold the one line "{host} {key type} {key}"
// (its folder made, private, when missing). The file is replaced atomically
// (a temporary file renamed into place), so ssh never reads half a file.
// Throws Failure when it cannot be written.
void pin_host_key(const std::string& path, const std::string& host, const std::string& key_type,
                  const std::string& key);

// Deletes the file; any failure is ignored.
void remove_known_hosts_file(const std::string& path);

}  // namespace gatehop
