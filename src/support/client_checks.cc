// The self-check's items for the clients: ssh, sshpass, ssh-add and the
// user's agent; the RDP clients that the per-user configuration names.
#include <algorithm>
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "base/text.h"
#include "config/ini.h"
#include "rdp/client_version.h"
#include "rdp/rdp_builder.h"
#include "session/user_configuration.h"
#include "support/self_check.h"

namespace gatehop {
namespace {

// sshd's default MaxAuthTries: every agent key that ssh offers first is a try.
constexpr int kAuthTries = 6;
constexpr const char* kSshpass = "/usr/bin/sshpass";

std::string with_version(const std::string& path, const std::optional<std::string>& output) {
  std::string version = output ? first_line(*output) : "";
  return version.empty() ? path : path + " (" + version + ")";
}

// "256 SHA256:... comment (ED25519)": one line per key of `ssh-add -l`.
int agent_keys(std::string_view listing) {
  int keys = 0;
  Lines lines(listing);
  while (auto next = lines.next()) {
    std::string_view line = *next;
    auto space = line.find(' ');
    if (space != std::string_view::npos && space > 0 &&
        std::all_of(line.begin(), line.begin() + space, [](char c) { return c >= '0' && c <= '9'; }) &&
        (line.substr(space + 1).starts_with("SHA256:") || line.substr(space + 1).starts_with("MD5:"))) {
      ++keys;
    }
  }
  return keys;
}

void check_agent(const CheckInputs& in, ProcessRunner& processes, const std::string& ssh_add,
                 CheckResults& out) {
  const std::string item = "ssh agent";
  std::string socket = env_value(in.env, "SSH_AUTH_SOCK");
  if (socket.empty()) {
    out.push_back({item, false,
                   "SSH_AUTH_SOCK is not set, so no agent is reachable and key logins fail; fix: "
                   "start one (eval \"$(ssh-agent -s)\") or log in to a desktop session that "
                   "starts one"});
    return;
  }
  if (ssh_add.empty()) return;  // the ssh-add line has said so
  auto listing = output_of(processes, {ssh_add, "-l"}, in.env).value_or("");
  if (listing.find("has no identities") != std::string::npos) {
    out.push_back({item, true, socket + ", no keys"});
    return;
  }
  int keys = agent_keys(listing);
  if (keys == 0) {
    out.push_back({item, false,
                   "the agent at " + socket + " does not answer (" + first_line(listing) +
                       "); fix: start a new one (eval \"$(ssh-agent -s)\")"});
  } else if (keys >= kAuthTries) {
    out.push_back({item, false,
                   socket + " holds " + std::to_string(keys) +
                       " keys: ssh offers them before the vault's key or password, and a server "
                       "allowing " + std::to_string(kAuthTries) +
                       " tries (sshd's default) ends the login with \"Too many authentication "
                       "failures\"; fix: remove the keys you do not need (ssh-add -d FILE, or "
                       "ssh-add -D for all)"});
  } else {
    out.push_back({item, true, socket + ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys")});
  }
}

struct RdpClient {
  std::string path;
  std::optional<std::string> library_path;
  std::string named_by;
  bool operator==(const RdpClient& other) const {
    return path == other.path && library_path == other.library_path;
  }
};

// The user and host `ssh -G` is asked about: a user's command that gets the
// login name shows it.
constexpr const char* kProbeUser = "gatehop-check-user";
constexpr const char* kProbeHost = "gatehop-check.invalid";

// Whether a command of the ssh configuration holds the "%r" token ("%%" is
// a "%" of its own).
bool holds_remote_user_token(std::string_view command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != '%') continue;
    if (command[i + 1] == 'r') return true;
    ++i;
  }
  return false;
}

void check_ssh_configuration(const CheckInputs& in, ProcessRunner& processes,
                             const std::string& ssh, CheckResults& out) {
  auto output = output_of(processes, {ssh, "-G", "-v", "-l", kProbeUser, kProbeHost}, in.env);
  if (!output) return;
  auto commands = ssh_commands_given_the_login_name(*output, kProbeUser);
  if (commands.empty()) {
    out.push_back({"ssh configuration", true, "no command of it is given the login name (%r)"});
    return;
  }
  std::string named;
  for (const auto& command : commands) named += (named.empty() ? "" : ", ") + command;
  out.push_back({"ssh configuration", false,
                 named + " of your ssh configuration get the login name (%r) in their "
                 "arguments: a login with the gateway token puts the token there, where every "
                 "local user can read it for as long as the command runs; fix: leave %r out of "
                 "those commands (~/.ssh/config, /etc/ssh/ssh_config)"});
}

}  // namespace

std::vector<std::string> ssh_commands_given_the_login_name(std::string_view ssh_g_output,
                                                           std::string_view probe_user) {
  std::vector<std::string> found;
  bool local_command_runs = false;
  bool local_command_uses_user = false;
  const std::string exec_line = "Executing command: '";
  Lines lines(ssh_g_output);
  while (auto next = lines.next()) {
    std::string_view line = *next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
        return std::nullopt;
      }
      return line.substr(key.size() + 1);
    };
    // ssh -G prints these unexpanded; Match exec runs while the
    // configuration is read, and -v shows its command expanded.
    if (auto command = value("proxycommand"); command && holds_remote_user_token(*command)) {
      found.push_back("ProxyCommand");
    } else if (auto command = value("knownhostscommand");
               command && holds_remote_user_token(*command)) {
      found.push_back("KnownHostsCommand");
    } else if (auto command = value("localcommand"); command && holds_remote_user_token(*command)) {
      local_command_uses_user = true;
    } else if (value("permitlocalcommand") == "yes") {
      local_command_runs = true;
    } else if (auto at = line.find(exec_line); at != std::string_view::npos &&
               line.substr(at + exec_line.size()).find(probe_user) != std::string_view::npos) {
      if (std::find(found.begin(), found.end(), "Match exec") == found.end()) {
        found.push_back("Match exec");
      }
    }
  }
  if (local_command_runs && local_command_uses_user) found.push_back("LocalCommand");
  return found;
}

void check_ssh_clients(const CheckInputs& in, ProcessRunner& processes, CheckResults& out) {
  const std::string path_list = env_value(in.env, "PATH");
  std::string ssh = find_program("ssh", path_list);
  if (ssh.empty()) {
    out.push_back({"ssh", false, "not found in PATH; fix: apt-get install openssh-client"});
  } else {
    out.push_back({"ssh", true, with_version(ssh, output_of(processes, {ssh, "-V"}, in.env))});
    check_ssh_configuration(in, processes, ssh, out);
  }
  if (!processes.can_run(kSshpass)) {
    out.push_back({"sshpass", false,
                   std::string(kSshpass) + " is not installed, so password logins cannot start; "
                   "fix: apt-get install sshpass"});
  } else {
    out.push_back({"sshpass", true, with_version(kSshpass, output_of(processes, {kSshpass, "-V"}, in.env))});
  }
  std::string ssh_add = find_program("ssh-add", path_list);
  if (ssh_add.empty()) {
    out.push_back({"ssh-add", false,
                   "not found in PATH, so key logins cannot hand the key to the agent; fix: "
                   "apt-get install openssh-client"});
  } else {
    out.push_back({"ssh-add", true, ssh_add});
  }
  check_agent(in, processes, ssh_add, out);
}

void check_rdp_clients(const CheckInputs& in, ProcessRunner& processes, CheckResults& out) {
  auto installed = [&](const std::string& path) { return processes.can_run(path); };
  const std::string default_client(default_rdp_client(installed));
  namespace fs = std::filesystem;
  // The default file first, then each target's; a target that has none uses
  // the default file, and without any file the default client runs.
  const fs::path dir = vexo_config_dir(in.home);
  std::vector<fs::path> files;
  std::error_code ec;
  // A target named DOMAIN//host has its file in the folder gatehop_DOMAIN.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string top = it->path().lexically_relative(dir).begin()->string();
    std::string name = it->path().filename().string();
    if (it.depth() == 0 && !top.starts_with("gatehop_")) {
      it.disable_recursion_pending();
    } else if (top.starts_with("gatehop_") && name.ends_with(".conf") &&
               (it.depth() > 0 || name != kDefaultConfigName)) {
      // A folder or a FIFO where a file should be is listed too: a run
      // refuses it.
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  if (fs::exists(dir / kDefaultConfigName, ec)) files.insert(files.begin(), dir / kDefaultConfigName);

  // Judged by the very functions a run reads them with: what a run refuses
  // is a problem here.
  bool configuration_ok = true;
  auto problem = [&](const std::string& text) {
    configuration_ok = false;
    out.push_back({"per-user configuration", false, text});
  };
  if (auto refusal = configuration_folder_refusal(in.home, in.user)) {
    problem(*refusal + "; fix: as said, for until then every login stops there");
  }
  std::vector<RdpClient> clients;
  for (const auto& file : files) {
    ConfigurationFile read = read_configuration_file(file.string(), in.home, in.user);
    if (read.refusal) {
      problem(*read.refusal + "; fix: as said, for until then every login stops there");
      continue;
    }
    if (!read.exists || read.unreadable) {
      problem(file.string() + ": cannot be read, so a login takes it as empty; fix: chmod u+r " +
              file.string());
      continue;
    }
    try {
      IniConfig config = parse_ini(read.text);
      auto base = rdp_command_base(&config, "check", in.home, default_client);
      RdpClient client{base.front(), rdp_library_path(&config), file.string()};
      if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(client);
    } catch (const Failure& e) {
      problem(file.string() + ": " + e.what() + "; fix: correct it as man gatehop_linux describes");
    }
  }
  if (configuration_ok) {
    std::string read;
    for (const auto& file : files) read += (read.empty() ? "" : ", ") + file.string();
    out.push_back({"per-user configuration", true, read.empty() ? "none (defaults apply)" : read});
  }
  if (clients.empty()) clients.push_back({default_client, std::nullopt, "the default"});

  bool display = !env_value(in.env, "DISPLAY").empty() || !env_value(in.env, "WAYLAND_DISPLAY").empty();
  for (const auto& client : clients) {
    const std::string named = client.path + " (" + client.named_by + ")";
    if (!processes.can_run(client.path)) {
      std::string what = client.named_by == "the default"
                             ? "neither " + std::string(kDefaultRdpClient) + " nor " +
                                   std::string(kFreeRdp3Client) + " is installed"
                             : named + " is not installed";
      out.push_back({"RDP client", false,
                     what + ", so RDP logins cannot start; fix: apt-get install freerdp2-x11 "
                            "(or freerdp3-x11), or set Fullpath in [RDP CLIENT] to the client "
                            "you have"});
      continue;
    }
    auto output = output_of(processes, {client.path, "--version"},
                            with_library_path(in.env, client.library_path));
    std::string version = output ? freerdp_version(*output) : "";
    if (!version.empty()) {
      out.push_back({"RDP client", true, named + ", FreeRDP " + version});
    } else if (!display) {
      out.push_back({"RDP client", true,
                     named + ", version not read (FreeRDP 2 prints it only with a display)"});
    } else {
      out.push_back({"RDP client", false,
                     named + " --version printed no version (\"" +
                         first_line(output.value_or("")) +
                         "\"), so it may not start at all; fix: check LD_LIBRARY_PATH in "
                         "[OTHER], or reinstall the client"});
    }
  }
}

}  // namespace gatehop
