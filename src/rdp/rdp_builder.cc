#include "rdp/rdp_builder.h"

#include <algorithm>

#include "base/failure.h"
#include "base/text.h"
#include "rdp/client_arguments.h"
#include "rdp/client_version.h"
#include "rdp/password_dialogue.h"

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
  throw Failure("Invalid " + key + "! Valid options are " + std::string(kRdpBoolOptionsText));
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
      if (in_set(kRdpTrueOptions, flag)) {
        if (std::count(size.begin(), size.end(), 'x') != 1) throw Failure("Invalid resolution!");
        command.push_back("/size:" + size);
      } else if (!in_set(kRdpFalseOptions, flag)) {
        invalid_value(key);
      }
      continue;
    }
    // Named in the capture: clang before 16 cannot capture a structured binding.
    auto option = std::find_if(bool_options().begin(), bool_options().end(),
                               [&name = key](const BoolOption& o) { return o.key == name; });
    if (option == bool_options().end()) throw Failure("Invalid parameter " + key + "!");
    if (in_set(kRdpTrueOptions, value)) {
      if (key == "home directory mount") {
        command.push_back("/drive:shared," + home);
      } else {
        for (auto argument : option->arguments) command.emplace_back(argument);
      }
    } else if (!in_set(kRdpFalseOptions, value)) {
      invalid_value(key);
    }
  }
  return command;
}

std::string rdp_domain(const std::string& target_name) {
  auto sep = target_name.find("//");
  if (sep == std::string::npos) return "";
  if (target_name.find("//", sep + 2) != std::string::npos) {
    throw Failure("Invalid target name \"" + target_name + "\": more than one \"//\"");
  }
  return target_name.substr(0, sep);
}

std::optional<std::string> rdp_library_path(const IniConfig* config) {
  return config ? config->get("OTHER", "LD_LIBRARY_PATH") : std::nullopt;
}

Environment with_library_path(Environment env, const std::optional<std::string>& library_path) {
  if (library_path) {
    env["LD_LIBRARY_PATH"] = *library_path;
  } else {
    env.erase("LD_LIBRARY_PATH");
  }
  return env;
}

Secret rdp_connection_file_text(const Secret& user_name) {
  if (user_name.text().find_first_of("\r\n") != std::string::npos) {
    throw Failure("the RDP login name holds a line end");
  }
  refuse_nul(user_name.text(), "the RDP login name");
  // FreeRDP 2 and 3 read "name:type:value" lines; a name's own ":" stays in
  // its value.
  Secret text(std::string_view("username:s:"));
  text.append(user_name.text());
  text.append("\r\n");
  return text;
}

ClientCommand build_rdp_command(RdpLogin login) {
  ClientCommand rdp;
  const bool typed = login.password && !login.password->empty();
  // The login name may hold the gateway token: the arguments stay secrets
  // until the client's command line or environment is made of them.
  const Secret user_name(std::move(login.user_name));
  std::vector<Secret> arguments;
  for (std::size_t i = 1; i < login.command_base.size(); ++i) {
    arguments.emplace_back(std::move(login.command_base[i]));
  }
  std::size_t user_argument = arguments.size();
  if (!login.connection_file.empty()) {
    // A connection file is the client's first argument.
    arguments.insert(arguments.begin(), Secret(std::string_view(login.connection_file)));
  } else {
    Secret argument(std::string_view("/u:"));
    argument.append(user_name.text());
    arguments.push_back(std::move(argument));
  }
  if (!login.gateway.empty()) {
    // FreeRDP 3 changed the gateway option's syntax, and each version rejects
    // the other's.
    arguments.emplace_back(rdp_gateway_argument(login.client_major_version, login.gateway));
  }
  if (!login.domain.empty()) arguments.emplace_back("/d:" + login.domain);
  // The login name comes with each backslash doubled: the client gets it
  // undone, as a doubled backslash would ask the server for a user that does
  // not exist. A client whose password is typed gets every argument undone
  // so, as the vault's launchers have always split its command line.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (typed || (i == user_argument && login.connection_file.empty())) {
      arguments[i] = Secret(unescape_backslashes(arguments[i].text()));
    }
  }
  // Checked whole before any of it moves to the environment: a NUL would end
  // FreeRDP 3's argument list there, dropping the gateway and the domain.
  for (const Secret& argument : arguments) refuse_nul(argument.text(), "an RDP client argument");
  const std::string program = login.command_base.empty() ? "" : login.command_base.front();
  if (login.user_name_holds_token && login.client_major_version &&
      *login.client_major_version >= 3) {
    rdp.command = arguments_in_environment(program, arguments, rdp.env);
  } else {
    rdp.command = {program};
    for (const Secret& argument : arguments) rdp.command.push_back(argument.text());
  }
  rdp.typed_password = std::move(login.password);
  if (typed) {
    rdp.typed_domain = unescape_backslashes(login.domain);
    // FreeRDP 3 hands its password prompt to the program this names, through
    // a shell: the password typed on the terminal would never be read.
    rdp.unset_env = {"FREERDP_ASKPASS"};
  }
  return rdp;
}

}  // namespace gatehop
