#include "rdp/rdp_builder.h"

#include <algorithm>

#include "launch/failure.h"
#include "launch/text.h"
#include "rdp/client_version.h"
#include "session/command.h"

namespace gatehop {
namespace {

template <typename Set>
bool in_set(const Set& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

struct BoolOption {
  std::string_view key;
  std::vector<std::string_view> arguments;
};

const std::vector<BoolOption>& bool_options() {
  static const std::vector<BoolOption> options = {
      {"fullscreen", {"/f"}},
      {"dynamic resolution", {"/dynamic-resolution"}},
      {"clipboard redirect", {"/clipboard"}},
      {"printer redirect", {"/printer"}},
      {"auto reconnect", {"+auto-reconnect", "/auto-reconnect-max-retries:5"}},
      {"home directory mount", {}},  // "/drive:shared,{home}", added below
  };
  return options;
}

[[noreturn]] void invalid_value(const std::string& key) {
  throw Failure("Invalid " + key + "! Valid options are " + std::string(RDP_VALID_BOOL_OPTIONS_STR));
}

}  // namespace

std::vector<std::string> rdp_command_base(const IniConfig* config, const std::string& target_name,
                                          const std::string& home,
                                          std::string_view default_client) {
  if (!config || !config->has_section("RDP CLIENT")) {
    return {std::string(default_client), "/f", "/v:" + target_name};
  }
  std::string client(
      trim_whitespace(config->get("RDP CLIENT", "Fullpath", std::string(default_client))));

  std::vector<std::string> command = {client, "/v:" + target_name};
  for (const auto& [key, value] : config->entries("RDP CLIENT")) {
    if (key == "fullpath") continue;
    if (key == "resolution") {
      auto eq = value.find('=');
      if (eq == std::string::npos || value.find('=', eq + 1) != std::string::npos) {
        throw Failure("Invalid resolution value \"" + value + "\"! Expected {width}x{height}={flag}");
      }
      std::string size = value.substr(0, eq);
      std::string flag = value.substr(eq + 1);
      if (in_set(RDP_VALID_TRUE_OPTIONS, flag)) {
        if (std::count(size.begin(), size.end(), 'x') != 1) throw Failure("Invalid resolution!");
        command.push_back("/size:" + size);
      } else if (!in_set(RDP_VALID_FALSE_OPTIONS, flag)) {
        invalid_value(key);
      }
      continue;
    }
    // Named in the capture: clang before 16 cannot capture a structured binding.
    auto option = std::find_if(bool_options().begin(), bool_options().end(),
                               [&name = key](const BoolOption& o) { return o.key == name; });
    if (option == bool_options().end()) throw Failure("Invalid parameter " + key + "!");
    if (in_set(RDP_VALID_TRUE_OPTIONS, value)) {
      if (key == "home directory mount") {
        command.push_back("/drive:shared," + home);
      } else {
        for (auto argument : option->arguments) command.emplace_back(argument);
      }
    } else if (!in_set(RDP_VALID_FALSE_OPTIONS, value)) {
      invalid_value(key);
    }
  }
  return command;
}

std::vector<std::string> LinuxCommand::_get_rdp_command_base() const {
  auto installed = [this](const std::string& path) { return _processes.can_run(path); };
  return rdp_command_base(_configuration(), _target_name, home_directory(),
                          default_rdp_client(installed));
}

std::optional<int> LinuxCommand::_rdp_client_major_version() const {
  std::string output =
      _processes.run_for_output({_shell_command.front(), "--version"}, _rdp_client_environment());
  return freerdp_major_version(output);
}

std::string LinuxCommand::_rdp_domain() const {
  auto sep = _target_name.find("//");
  if (sep == std::string::npos) return "";
  if (_target_name.find("//", sep + 2) != std::string::npos) {
    throw Failure("Invalid target name \"" + _target_name + "\": more than one \"//\"");
  }
  return _target_name.substr(0, sep);
}

void LinuxCommand::_build_rdp() {
  std::string domain = _rdp_domain();
  _shell_command = _get_rdp_command_base();
  _shell_params.clear();
  _shell_command.push_back("/u:" + _user_name);
  if (json_truthy(_through_gateway)) {
    // FreeRDP 3 changed the gateway option's syntax, and each version rejects
    // the other's: only a gateway login asks the client which it is.
    _shell_command.push_back(
        rdp_gateway_argument(_rdp_client_major_version(), id_text(_through_gateway)));
  }
  if (!domain.empty()) _shell_command.push_back("/d:" + domain);

  if (!json_truthy(_gateway_auth_enabled) && _transparent_credential) {
    // Checked out again even when preparation already did: vaults have always
    // seen two checkout requests per RDP launch and their logs are read that
    // way. The one check-in at the end of the run covers both.
    CheckedOutCredentials creds = _check_out();
    _communicate_password = std::move(creds.password);
  }
}

}  // namespace gatehop
