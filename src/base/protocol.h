// The kinds of client a target is opened with.
#pragma once

#include <optional>
#include <string>

namespace gatehop {

enum class Protocol { ssh, rdp, ahk };

// "ssh", "rdp" or "ahk", as messages and the error tables name them; "" for
// none.
inline std::string protocol_name(const std::optional<Protocol>& protocol) {
  if (!protocol) return "";
  switch (*protocol) {
    case Protocol::ssh: return "ssh";
    case Protocol::rdp: return "rdp";
    case Protocol::ahk: return "ahk";
  }
  return "";
}

}  // namespace gatehop
