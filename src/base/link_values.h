// Rules for the values a link carries. A link can come from any web page, and
// its values end up in HTTP headers and URL paths, so anything that could
// reshape a request is refused before it is used.
#pragma once

#include <string_view>

namespace gatehop {

// True when `value` holds a control character (0x00-0x1f, 0x7f).
bool has_control_character(std::string_view value);

// True when every byte is printable ASCII (0x20-0x7e).
bool is_printable_ascii(std::string_view value);

// True for decimal digits naming a port from 1 to 65535 (leading zeros allowed).
bool is_port_number(std::string_view value);

// True for an id that can go into a URL path as it is: printable ASCII,
// non-empty, without "/", a backslash, "?", "#", "%", whitespace or "..", and not ".".
bool is_plain_id(std::string_view value);

// True for "HOST" or "HOST:PORT": HOST a host name or IPv4 address (letters,
// digits, "-", "_" and ".", not beginning with "-" or "."), or an IPv6
// address in brackets; PORT as is_port_number. The clients take the gateway
// inside option lists ("," separates FreeRDP 3's /gateway: options) and
// login destinations ("@"), so nothing else may pass.
bool is_host_and_port(std::string_view value);

}  // namespace gatehop
