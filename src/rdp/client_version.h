// Which FreeRDP the RDP client is, for the options whose syntax changed
// between its major versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatehop {

// The version from the client's "--version" output ("3.10.3" out of "This is
// FreeRDP version 3.10.3 (...)"), or "" when the output holds none.
std::string freerdp_version(std::string_view version_output);

// The major version from the client's "--version" output ("This is FreeRDP
// version 3.10.3 ..."), or nothing when the output holds none.
std::optional<int> freerdp_major_version(std::string_view version_output);

// The gateway option for that version: "/gateway:g:HOST" from FreeRDP 3 on,
// "/g:HOST" for FreeRDP 2 and for a client whose version is unknown.
std::string rdp_gateway_argument(std::optional<int> major_version, const std::string& host);

}  // namespace gatehop
