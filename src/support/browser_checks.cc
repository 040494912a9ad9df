// The self-check's items for the way from the browser to the launcher: does
// the link reach it as an argument (readable in /proc) or over the session
// bus, do the installed browsers' policies let the vault's page open vexo://
// links without a dialog, and does more than one program claim vexo://.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/failure.h"
#include "base/files.h"
#include "base/text.h"
#include "support/browser_policy.h"
#include "support/desktop_files.h"
#include "support/self_check.h"

namespace gatehop {
namespace {

constexpr const char* kSchemeType = "x-scheme-handler/vexo";
// Policy files and /proc/mounts are bigger than the launcher's own files.
constexpr std::size_t kMaxSystemFileSize = 1024 * 1024;

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

std::optional<std::string> system_file(const CheckInputs& in, const std::string& path) {
  auto content = read_small_file(in.root + path, kMaxSystemFileSize);
  if (auto* file = std::get_if<FileContent>(&content)) return std::move(file->text);
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// How xdg-open opens a URL in this environment, read as it reads it: the
// desktop from XDG_CURRENT_DESKTOP, else from the older variables.
struct Opener {
  std::string desktop;  // as the environment names it, "" when none
  std::string program;  // what xdg-open runs for a URL
  bool honours_bus = false;  // starts a DBusActivatable handler over the bus
};

Opener xdg_open_opener(const Environment& env) {
  std::string current = env_value(env, "XDG_CURRENT_DESKTOP");
  std::string desktop = current;
  if (desktop.empty() && env_value(env, "KDE_FULL_SESSION") == "true") desktop = "KDE";
  if (desktop.empty() && !env_value(env, "GNOME_DESKTOP_SESSION_ID").empty()) desktop = "GNOME";
  if (desktop.empty()) return {"", "the desktop entry's Exec line itself", false};
  // The values xdg-open matches, whole; "ubuntu:GNOME" is none of them.
  if (desktop.starts_with("GNOME") || desktop == "Cinnamon" || desktop == "X-Cinnamon" ||
      desktop == "MATE") {
    return {desktop, "gio open", true};
  }
  if (desktop == "XFCE") return {desktop, "exo-open or gio open", true};
  if (desktop == "KDE") return {desktop, "kde-open5", true};
  return {desktop, "an opener of its own or the desktop entry's Exec line", false};
}

struct LoginUsers {
  std::vector<std::string> names;
};

// Accounts that can log in: a uid from 1000 on (not nobody's), a shell that
// is not nologin or false.
LoginUsers login_users(const CheckInputs& in) {
  LoginUsers users;
  auto text = system_file(in, "/etc/passwd");
  if (!text) return users;
  for (auto line : split_text(*text, '\n')) {
    auto fields = split_text(line, ':');
    if (fields.size() != 7) continue;
    unsigned long uid = 0;
    try {
      uid = std::stoul(std::string(fields[2]));
    } catch (const std::exception&) {
      continue;
    }
    std::string_view shell = fields[6];
    if (uid < 1000 || uid == 65534 || shell.empty() || shell.ends_with("nologin") ||
        shell.ends_with("/false")) {
      continue;
    }
    users.names.emplace_back(fields[0]);
  }
  return users;
}

// The hidepid option of the /proc mount in force, "" when there is none.
std::string proc_hidepid(const CheckInputs& in) {
  auto text = system_file(in, "/proc/mounts");
  std::string found;
  if (!text) return found;
  for (auto line : split_text(*text, '\n')) {
    auto fields = split_text(line, ' ');
    if (fields.size() < 4 || fields[1] != "/proc" || fields[2] != "proc") continue;
    found.clear();  // a later mount on /proc hides the earlier one
    std::string options = std::string(fields[3]) + ",";
    for (const char* hidden : {"hidepid=1,", "hidepid=2,", "hidepid=4,", "hidepid=noaccess,",
                               "hidepid=invisible,", "hidepid=ptraceable,"}) {
      if (options.find(hidden) != std::string::npos) {
        found = std::string(hidden, std::string_view(hidden).size() - 1);
      }
    }
  }
  return found;
}

// The desktop file of the registered handler, when there is one.
std::string handler_file(const CheckInputs& in, ProcessRunner& processes) {
  try {
    std::string chosen = processes.run_for_output(
        {"xdg-mime", "query", "default", kSchemeType}, in.env);
    chosen = first_line(chosen);
    if (chosen.empty() || chosen.find('/') != std::string::npos) return "";
    return find_desktop_file(chosen, application_folders(in.env, in.home));
  } catch (const Failure&) {
    return "";
  }
}

}  // namespace

void check_link_path(const CheckInputs& in, ProcessRunner& processes, CheckResults& out) {
  const std::string item = "link as an argument";
  Opener opener = xdg_open_opener(in.env);
  std::string handler = handler_file(in, processes);
  auto handler_text = handler.empty() ? std::nullopt : read_whole_file(handler);
  bool activatable =
      handler_text && desktop_entry_value(*handler_text, "DBusActivatable") == "true";

  std::vector<std::string> why;
  if (handler_text && !activatable) {
    why.push_back(handler + " has no DBusActivatable=true, so every opener starts the launcher "
                  "with the link as its argument");
  }
  if (!opener.honours_bus) {
    why.push_back(
        (opener.desktop.empty() ? std::string("no desktop is detected (XDG_CURRENT_DESKTOP is "
                                              "unset), so xdg-open is in its generic mode")
                                : "XDG_CURRENT_DESKTOP=" + opener.desktop + " is not a desktop "
                                  "whose opener hands links over the session bus") +
        ": browsers that run xdg-open (Chromium, Chrome) start " + opener.program +
        " with the link as an argument" +
        (activatable ? "; Firefox and gio open use the session bus" : ""));
  }

  LoginUsers users = login_users(in);
  std::string hidepid = proc_hidepid(in);
  bool shared = users.names.size() > 1;
  if (why.empty()) {
    out.push_back({item, true,
                   "no: on " + opener.desktop + " xdg-open runs " + opener.program +
                       ", which hands links to the DBusActivatable handler over the session bus"});
  } else if (!shared || !hidepid.empty()) {
    out.push_back({item, true,
                   "yes where " + joined(why, "; and where ") + "; " +
                       (shared ? "/proc hides other users' processes (" + hidepid + ")"
                               : std::string("only one local user logs in here, who may read it "
                                             "anyway"))});
  } else {
    out.push_back({item, false,
                   "yes where " + joined(why, "; and where ") +
                       ": every local user can read it in /proc/PID/cmdline while the opener "
                       "runs and until the launcher blanks it, and decrypt it with the settings "
                       "file; fix: hide other users' processes (see \"other users' processes\"), "
                       "or start browsers in a desktop session (GNOME, KDE, XFCE, Cinnamon, MATE)"});
  }

  if (!shared) return;
  const std::string proc_item = "other users' processes";
  const std::string who = std::to_string(users.names.size()) + " local login users (" +
                          joined(users.names) + ")";
  if (!hidepid.empty()) {
    out.push_back({proc_item, true, who + "; /proc is mounted with " + hidepid +
                                        ", so each sees only their own command lines"});
  } else {
    out.push_back(
        {proc_item, !why.empty() ? false : true,
         who + " and /proc shows each one's command lines to all (no hidepid)" +
             (why.empty() ? std::string(": harmless while links go over the session bus, but "
                                        "an opener started outside the desktop session passes "
                                        "the link as an argument")
                          : std::string("")) +
             "; fix: mount -o remount,hidepid=invisible /proc, and add hidepid=invisible to "
             "/proc's line in /etc/fstab (with gid=GROUP for monitoring tools that must see "
             "every process)"});
  }
}

void check_browser_policies(const CheckInputs& in, CheckResults& out) {
  std::vector<std::string> origins = checked_vault_origins(in);
  for (const auto& browser : policy_browsers()) {
    bool installed = std::any_of(browser.programs.begin(), browser.programs.end(),
                                 [&](const char* path) { return exists(in.root + path); });
    if (!installed) continue;
    const std::string item = std::string(browser.name) + " policy";
    const std::string target =
        std::string(browser.policy_path) +
        (browser.policy_folder ? std::string("/") + kManagedPolicyFileName : "");
    const std::string fix = "; fix: gatehop_linux --browser-policy " + std::string(browser.option) +
                            " " + (origins.empty() ? "https://vault.example.com" : joined(origins, " ")) +
                            " > " + target +
                            (browser.policy_folder ? "" : " (merge it into a file of other policies)");
    if (origins.empty()) {
      out.push_back({item, true,
                     "no vault origin to check it for (VAULT_ORIGINS, or --check URL)"});
      continue;
    }
    // The files the browser reads, in the order it reads them.
    std::vector<std::string> files;
    if (!browser.policy_folder) {
      files.push_back(browser.policy_path);
    } else if (DIR* dir = opendir((in.root + browser.policy_path).c_str())) {
      while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.ends_with(".json")) files.push_back(std::string(browser.policy_path) + "/" + name);
      }
      closedir(dir);
      std::sort(files.begin(), files.end());
    }
    std::vector<std::string> refused;  // origins no file lets through
    std::vector<std::string> reasons;
    for (const auto& origin : origins) {
      bool allowed = false;
      std::vector<std::string> said;
      for (const auto& file : files) {
        auto text = system_file(in, file);
        std::string refusal =
            text ? policy_refusal(browser.browser, *text, origin)
            : exists(in.root + file) ? std::string("cannot be read as a file of at most 1 MiB")
                                     : std::string("does not exist");
        if (refusal.empty()) {
          allowed = true;
          break;
        }
        said.push_back(file + " " + refusal);
      }
      if (allowed) continue;
      refused.push_back(origin);
      for (auto& reason : said) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
          reasons.push_back(std::move(reason));
        }
      }
    }
    if (refused.empty()) {
      out.push_back({item, true, "lets " + joined(origins) + " open vexo:// links without a dialog"});
      continue;
    }
    std::string found =
        files.empty() ? "there is no policy in " + std::string(browser.policy_path) : joined(reasons, "; ");
    out.push_back({item, false,
                   std::string(browser.name) + " asks before it opens each vexo:// link from " +
                       joined(refused) + ": " + found + fix});
  }
}

void check_vexo_claimants(const CheckInputs& in, CheckResults& out) {
  const std::string item = "vexo:// claimants";
  auto folders = application_folders(in.env, in.home);
  // Desktop files by id; a folder earlier in the list hides the same id later.
  std::vector<std::pair<std::string, std::string>> claimants;  // id, path
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.ends_with(".desktop")) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& id : names) {
      if (!seen.insert(id).second) continue;
      auto content = read_small_file(folder + "/" + id);
      auto* file = std::get_if<FileContent>(&content);
      if (!file || desktop_entry_value(file->text, "Hidden") == "true") continue;
      auto types = desktop_list(desktop_entry_value(file->text, "MimeType").value_or(""));
      if (std::find(types.begin(), types.end(), kSchemeType) != types.end()) {
        claimants.emplace_back(id, folder + "/" + id);
      }
    }
  }
  // Associations added in mimeapps.list files claim the scheme too.
  std::vector<std::string> lists =
      xdg_search_list(env_value(in.env, "XDG_CONFIG_HOME"), in.home + "/.config",
                      env_value(in.env, "XDG_CONFIG_DIRS"), in.root + "/etc/xdg", "/mimeapps.list");
  for (const auto& folder : folders) lists.push_back(folder + "/mimeapps.list");
  for (const auto& list : lists) {
    auto content = read_small_file(list);
    auto* file = std::get_if<FileContent>(&content);
    if (!file) continue;
    auto added = desktop_group_value(file->text, "Added Associations", kSchemeType);
    for (const auto& id : desktop_list(added.value_or(""))) {
      bool known = std::any_of(claimants.begin(), claimants.end(),
                               [&](const auto& claimant) { return claimant.first == id; });
      std::string path = find_desktop_file(id, folders);
      if (!known && !path.empty()) claimants.emplace_back(id, list + " adds " + path);
    }
  }
  std::vector<std::string> named;
  for (const auto& [id, where] : claimants) named.push_back(id + " (" + where + ")");
  if (claimants.size() <= 1) {
    out.push_back({item, true, claimants.empty() ? "none" : "only " + named.front()});
    return;
  }
  out.push_back({item, false,
                 std::to_string(claimants.size()) + " programs claim vexo:// links: " +
                     joined(named) +
                     ": a sandboxed browser (Flatpak, snap) then asks through the desktop portal "
                     "which one to use, and openers may pick either; fix: remove the others' "
                     "x-scheme-handler/vexo (or the programs), keeping the launcher's"});
}

}  // namespace gatehop
