// The RDP client's command line from the user's configuration.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "session/ini.h"

namespace gatehop {

inline constexpr std::string_view DEFAULT_RDP_CLIENT = "/usr/bin/xfreerdp";
inline constexpr std::array<std::string_view, 3> RDP_VALID_TRUE_OPTIONS = {"True", "true", "1"};
inline constexpr std::array<std::string_view, 3> RDP_VALID_FALSE_OPTIONS = {"False", "false", "0"};
inline constexpr std::array<std::string_view, 6> RDP_VALID_BOOL_OPTIONS = {
    "True", "true", "1", "False", "false", "0"};
inline constexpr std::string_view RDP_VALID_BOOL_OPTIONS_STR = "True, true, 1, False, false, 0";

// The client program, "/v:" with the target name, and the options of the
// "RDP CLIENT" section in file order. `home` is what "home directory mount"
// shares. Throws Failure for an unknown key or an invalid value.
std::vector<std::string> rdp_command_base(const IniConfig* config, const std::string& target_name,
                                          const std::string& home);

}  // namespace gatehop
