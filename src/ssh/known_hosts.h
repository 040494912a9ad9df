// The known-hosts file in which the launcher pins the host key that the vault
// holds for a target.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatehop {

// ~/.config/vexo/known_hosts under the user's home directory.
std::string known_hosts_path();

// The entries "{host} {key type}" → key in the order first met; lines that do
// not split into exactly three fields are dropped, a later line replaces the
// key of an earlier one and keeps its place.
using KnownHostsMap = std::vector<std::pair<std::string, std::string>>;
KnownHostsMap parse_known_hosts(std::string_view text);
std::string render_known_hosts(const KnownHostsMap& entries);

// Records the key for `host`; leaves the file untouched when it already holds
// it. The file is replaced atomically (a temporary file renamed into place),
// so a launcher running beside this one never reads half a file. Throws
// Failure when the file cannot be read or written.
void add_host_key_to_file(const std::string& path, const std::string& host,
                          const std::string& key_type, const std::string& key);

// Deletes the file; any failure is ignored.
void remove_known_hosts_file(const std::string& path);

}  // namespace gatehop
