// The RDP client's command line from the user's configuration and the login.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_command.h"
#include "config/ini.h"

namespace gatehop {

inline constexpr std::string_view kDefaultRdpClient = "/usr/bin/xfreerdp";
// FreeRDP 3's X11 client, the default where FreeRDP 2's is not installed.
inline constexpr std::string_view kFreeRdp3Client = "/usr/bin/xfreerdp3";
inline constexpr std::array<std::string_view, 3> kRdpTrueOptions = {"True", "true", "1"};
inline constexpr std::array<std::string_view, 3> kRdpFalseOptions = {"False", "false", "0"};
inline constexpr std::string_view kRdpBoolOptionsText = "True, true, 1, False, false, 0";

// The client program, "/v:" with the target name, and the options of the
// "RDP CLIENT" section in file order. `home` is what "home directory mount"
// shares; `default_client` runs when the configuration names no client.
// Throws Failure for an unknown key or an invalid value.
std::vector<std::string> rdp_command_base(const IniConfig* config, const std::string& target_name,
                                          const std::string& home,
                                          std::string_view default_client = kDefaultRdpClient);

// kDefaultRdpClient when `installed` says it is there, else kFreeRdp3Client.
template <typename Installed>
std::string_view default_rdp_client(Installed installed) {
  return installed(std::string(kDefaultRdpClient)) ? kDefaultRdpClient : kFreeRdp3Client;
}

// The domain that a target name's "//" gives ("DOMAIN//host"), "" for a
// name without one. Throws Failure for more than one "//".
std::string rdp_domain(const std::string& target_name);

// The library path that the configuration's "OTHER" section gives the
// client; nothing when it gives none (the client then runs without one).
std::optional<std::string> rdp_library_path(const IniConfig* config);

// `env` with the client's library path in place of its own.
Environment with_library_path(Environment env, const std::optional<std::string>& library_path);

struct RdpLogin {
  std::vector<std::string> command_base{};  // rdp_command_base's
  Secret user_name{};  // may carry the gateway token
  std::string domain{};   // "" for none
  std::string gateway{};  // "" for none
  // The login name carries the gateway token, which stays off the client's
  // command line where the client allows.
  bool user_name_holds_token = false;
  // The client's major version; asked for only when a gateway is used or the
  // login name carries the token.
  std::optional<int> client_major_version{};
  std::optional<Secret> password{};  // typed into the client's prompt
  // A connection file that gives the client the login name in place of
  // "/u:", for a login name holding the token and a client that cannot read
  // its arguments from its environment; "" for none.
  std::string connection_file{};
};

// The text of a FreeRDP connection file (".rdp") that names `user_name`.
// Throws Failure for a name holding a line end, which would end its line.
Secret rdp_connection_file_text(const Secret& user_name);

// The client command line of `login`. With a login name that carries the
// token, FreeRDP 3 reads its arguments from its environment (see
// client_arguments.h), and another client gets the connection file, first,
// in place of "/u:".
ClientCommand build_rdp_command(RdpLogin login);

}  // namespace gatehop
