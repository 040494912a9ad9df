// The self-check's items for the desktop: the vexo:// handler and the
// default browser.
#include <sys/stat.h>

#include "base/failure.h"
#include "base/files.h"
#include "base/text.h"
#include "support/desktop_files.h"
#include "support/self_check.h"

namespace gatehop {
namespace {

constexpr const char* kLauncherDesktopFile = "org.gatehop.Launcher.desktop";

// The first line of a query's answer, or nothing when it cannot be started.
std::optional<std::string> query(ProcessRunner& processes, const std::vector<std::string>& argv,
                                 const Environment& env) {
  auto output = output_of(processes, argv, env);
  if (!output) return std::nullopt;
  return first_line(*output);
}

bool is_desktop_file_id(const std::string& name) {
  return name.ends_with(".desktop") && name.find_first_of(" /\t") == std::string::npos;
}

// The program an Exec line starts: its first word, without quotes.
std::string exec_program(std::string_view exec) {
  exec = trim_whitespace(exec);
  if (exec.starts_with('"')) {
    auto close = exec.find('"', 1);
    return std::string(exec.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

std::vector<std::string> application_folders(const Environment& env, const std::string& home) {
  return xdg_search_list(env_value(env, "XDG_DATA_HOME"), home + "/.local/share",
                         env_value(env, "XDG_DATA_DIRS"), "/usr/local/share:/usr/share",
                         "/applications");
}

void check_handler(const CheckInputs& in, ProcessRunner& processes, CheckResults& out) {
  const std::string item = "vexo:// handler";
  auto chosen = query(processes, {"xdg-mime", "query", "default", "x-scheme-handler/vexo"}, in.env);
  if (!chosen) {
    out.push_back({item, false, "xdg-mime cannot be run; fix: apt-get install xdg-utils"});
    return;
  }
  const std::string register_it = std::string("xdg-mime default ") + kLauncherDesktopFile +
                                  " x-scheme-handler/vexo";
  if (!is_desktop_file_id(*chosen)) {
    std::string printed = chosen->empty() ? "" : " (xdg-mime printed \"" + *chosen + "\")";
    out.push_back({item, false,
                   "none is registered" + printed +
                       ", so the desktop opens vexo:// links with nothing; fix: " + register_it +
                       " (the package installs " + kLauncherDesktopFile + ")"});
    return;
  }
  auto folders = application_folders(in.env, in.home);
  std::string path = find_desktop_file(*chosen, folders);
  if (path.empty()) {
    out.push_back({item, false,
                   *chosen + " is chosen but is in none of the folders desktops look in (" +
                       joined(folders) + "); fix: reinstall the package, or " + register_it});
    return;
  }
  out.push_back({item, true, *chosen + " (" + path + ")"});

  const std::string exec_item = "handler's Exec line";
  auto text = read_whole_file(path);
  auto exec = text ? desktop_entry_value(*text, "Exec") : std::nullopt;
  if (!exec) {
    out.push_back({exec_item, false, path + " has no Exec line; fix: Exec=gatehop_linux --detach %u"});
    return;
  }
  std::string program = exec_program(*exec);
  std::string base = program.substr(program.rfind('/') + 1);
  if (base != "gatehop_linux") {
    out.push_back({exec_item, false,
                   "vexo:// links start " + program + ", not gatehop_linux; fix: " + register_it});
  } else if (exec->find("%u") == std::string::npos && exec->find("%U") == std::string::npos) {
    out.push_back({exec_item, false,
                   "\"Exec=" + *exec + "\" in " + path +
                       " has no %u: the desktop starts the launcher without the link, and the "
                       "run ends with \"invalid argument\"; fix: Exec=gatehop_linux --detach %u"});
  } else if (find_program(program, env_value(in.env, "PATH")).empty()) {
    out.push_back({exec_item, false,
                   program + " (of \"Exec=" + *exec + "\") is not found in PATH; fix: install "
                   "the package, or give its full path in " + path});
  } else {
    out.push_back({exec_item, true, "Exec=" + *exec});
  }
}

void check_browser(const CheckInputs& in, ProcessRunner& processes, CheckResults& out) {
  const std::string item = "default browser";
  auto browser = query(processes, {"xdg-settings", "get", "default-web-browser"}, in.env);
  if (!browser || !is_desktop_file_id(*browser)) {
    out.push_back({item, true, "not known to xdg-settings: nothing to check"});
    return;
  }
  // Snap and Flatpak keep their desktop files in folders of their own; a
  // session that runs them lists those in XDG_DATA_DIRS, but a terminal may not.
  auto folders = application_folders(in.env, in.home);
  for (std::string extra : {"/var/lib/snapd/desktop/applications",
                            "/var/lib/flatpak/exports/share/applications"}) {
    folders.push_back(extra);
  }
  folders.push_back(in.home + "/.local/share/flatpak/exports/share/applications");
  std::string path = find_desktop_file(*browser, folders);
  auto text = path.empty() ? std::nullopt : read_whole_file(path);
  std::string exec = text ? desktop_entry_value(*text, "Exec").value_or("") : "";
  const char* sandbox = nullptr;
  if (path.find("/snapd/") != std::string::npos || exec.find("/snap/bin/") != std::string::npos ||
      (text && desktop_entry_value(*text, "X-SnapInstanceName"))) {
    sandbox = "snap";
  } else if (path.find("/flatpak/exports/") != std::string::npos ||
             exec.find("flatpak run") != std::string::npos ||
             (text && desktop_entry_value(*text, "X-Flatpak"))) {
    sandbox = "Flatpak";
  }
  if (!sandbox) {
    out.push_back({item, true, *browser + ", not sandboxed"});
    return;
  }
  bool portal = processes.can_run("/usr/libexec/xdg-desktop-portal") ||
                processes.can_run("/usr/lib/xdg-desktop-portal");
  if (portal) {
    out.push_back({item, true,
                   *browser + " is a " + sandbox + " package: its sandbox hands vexo:// links to "
                   "the launcher through the desktop portal, which is installed"});
  } else {
    out.push_back({item, false,
                   *browser + " is a " + sandbox + " package, whose sandbox cannot see the "
                   "launcher without the desktop portal, and xdg-desktop-portal is not "
                   "installed; fix: apt-get install xdg-desktop-portal xdg-desktop-portal-gtk, "
                   "or make a browser from Debian packages the default"});
  }
}

}  // namespace gatehop
