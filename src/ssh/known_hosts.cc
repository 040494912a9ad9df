#include "ssh/known_hosts.h"

namespace gatehop {

std::string known_hosts_line(const std::string& host, const std::string& key_type,
                             const std::string& key) {
  return host + " " + key_type + " " + key + "\n";
}

}  // namespace gatehop
