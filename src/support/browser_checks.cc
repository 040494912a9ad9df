// The self-check's items for the way from the browser to the launcher: does
// the link reach it as an argument (readable in /proc) or over the session
// bus, do the installed browsers' policies let the vault's page open vexo://
// links without a dialog, and does more than one program claim vexo://.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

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

std::optional<std::string> system_file(const std::string& full_path) {
  auto file = read_small_file(full_path, kMaxSystemFileSize);
  if (!file) return std::nullopt;
  return std::move(file->text);
}

std::optional<std::string> system_file(const CheckInputs& in, const std::string& path) {
  return system_file(in.root + path);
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

// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_folder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One installed browser and the managed policies it reads: one file
// (Firefox) or every *.json file of some folders (Chromium, Chrome). Paths
// are the machine's own, without CheckInputs::root.
struct PolicyPlace {
  PolicyBrowser browser;
  std::string option;        // --browser-policy's name for its policies
  std::string browser_name;  // "Firefox"
  std::string name;          // "Firefox (snap)": the item is NAME policy
  bool one_file;             // Firefox's
  std::string file;          // when it reads one file
  std::vector<std::string> folders;  // otherwise; may be none
  std::string where;       // the file or folder, as the text names it
  std::string fix_target;  // where --browser-policy's output goes
  std::string note;        // said after the result, "" or "; ..."
  std::string root;        // put before the paths to read them (CheckInputs::root or "")
  // A Flatpak's policy file lies this many folders below its extension's
  // root, which Flatpak mounts into the sandbox alone; 0 for others.
  int extension_depth = 0;
};

// Why the sandbox cannot read `file` (a full path) of an extension mounted
// from the folder `depth` levels above it: a symbolic link that leads out
// of that folder, which Flatpak cannot follow once it mounts the folder
// alone. "" when it can, or when the file cannot be resolved at all.
std::string outside_extension(const std::string& file, int depth) {
  std::string top = file;
  for (int i = 0; i < depth; ++i) top = top.substr(0, top.rfind('/'));
  char* real_file = realpath(file.c_str(), nullptr);
  char* real_top = realpath(top.c_str(), nullptr);
  std::string why;
  if (real_file && real_top &&
      !std::string_view(real_file).starts_with(std::string(real_top) + "/")) {
    why = "is a symbolic link to " + std::string(real_file) +
          ", out of the extension's folder, which the sandbox cannot follow: copy the file there";
  }
  free(real_file);
  free(real_top);
  return why;
}

// `browser` as its package reads its policies, under the name `name`.
PolicyPlace place_of(const PolicyBrowserInfo& browser, std::string name, std::string root) {
  PolicyPlace place{browser.browser, browser.option, browser.name, std::move(name),
                    !browser.policy_folder, "", {}, browser.policy_path, browser.policy_path, "",
                    std::move(root)};
  if (browser.policy_folder) {
    place.folders.push_back(browser.policy_path);
    place.fix_target += std::string("/") + kManagedPolicyFileName;
  } else {
    place.file = browser.policy_path;
  }
  return place;
}

const PolicyBrowserInfo& info_of(PolicyBrowser browser) {
  for (const auto& info : policy_browsers()) {
    if (info.browser == browser) return info;
  }
  throw std::logic_error("no such browser");
}

// Snaps put a command per application in /snap/bin. The Firefox snap reads
// the system's /etc/firefox/policies as the package does; Ubuntu's Chromium
// snap reads /etc/chromium-browser/policies, not /etc/chromium.
struct SnapBrowser {
  PolicyBrowser browser;
  const char* command;
  const char* policy_path;  // "" when the same as the package's
};
constexpr SnapBrowser kSnapBrowsers[] = {
    {PolicyBrowser::firefox, "/snap/bin/firefox", ""},
    {PolicyBrowser::chromium, "/snap/bin/chromium", "/etc/chromium-browser/policies/managed"},
};

// A Flatpak application sees none of the host's /etc unless it asks for it.
// Firefox reads its policies from the unmanaged extension
// org.mozilla.firefox.systemconfig of its installation, per architecture and
// branch; Chromium from every unmanaged extension
// org.chromium.Chromium.Extension.NAME, whose branch is the extension point's
// version, 1. Chrome's Flatpak wrapper links the host's
// /etc/opt/chrome/policies into its sandbox.
constexpr const char* kFlatpakFirefox = "org.mozilla.firefox";
constexpr const char* kFlatpakChromium = "org.chromium.Chromium";
constexpr const char* kFlatpakChrome = "com.google.Chrome";
constexpr const char* kChromiumExtensionPrefix = "org.chromium.Chromium.Extension.";

// The Flatpak browsers of the installation in `folder` (read with `root`
// before it: CheckInputs::root for the system's, "" for the user's, whose
// home is named in full).
void add_flatpak_places(const CheckInputs& in, const std::string& root, const std::string& folder,
                        bool per_user, std::vector<PolicyPlace>& places) {
  const std::string kind = per_user ? " (Flatpak, per user)" : " (Flatpak)";
  const std::string note =
      per_user ? "; a per-user installation reads policies from its user's own folder, which "
                 "that user may change: install the browser system-wide to enforce them"
               : "";
  const std::string extensions = folder + "/extension";
  // Architecture/branch pairs of an installed application.
  auto installed = [&](const std::string& id) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string app = root + folder + "/app/" + id;
    for (const auto& arch : entries_of(app)) {
      if (arch == "current" || !is_folder(app + "/" + arch)) continue;
      for (const auto& branch : entries_of(app + "/" + arch)) {
        if (is_folder(app + "/" + arch + "/" + branch)) found.emplace_back(arch, branch);
      }
    }
    return found;
  };
  auto add = [&](PolicyPlace place) {
    place.note = note;
    places.push_back(std::move(place));
  };
  for (const auto& [arch, branch] : installed(kFlatpakFirefox)) {
    PolicyPlace place = place_of(info_of(PolicyBrowser::firefox), "Firefox" + kind, root);
    place.file = extensions + "/org.mozilla.firefox.systemconfig/" + arch + "/" + branch +
                 "/policies/policies.json";
    place.where = place.fix_target = place.file;
    place.extension_depth = 2;  // ROOT/policies/policies.json
    add(std::move(place));
  }
  std::set<std::string> chromium_arches;
  for (const auto& installed_at : installed(kFlatpakChromium)) {
    const std::string& arch = installed_at.first;
    if (!chromium_arches.insert(arch).second) continue;  // its branches read the same
    PolicyPlace place = place_of(info_of(PolicyBrowser::chromium), "Chromium" + kind, root);
    place.folders.clear();
    for (const auto& extension : entries_of(root + extensions)) {
      if (extension.starts_with(kChromiumExtensionPrefix)) {
        place.folders.push_back(extensions + "/" + extension + "/" + arch + "/1/policies/managed");
      }
    }
    place.where = extensions + "/" + kChromiumExtensionPrefix + "*/" + arch + "/1/policies/managed";
    place.fix_target = extensions + "/" + kChromiumExtensionPrefix + "vexo-links/" + arch +
                       "/1/policies/managed/" + kManagedPolicyFileName;
    place.extension_depth = 3;  // ROOT/policies/managed/NAME.json
    add(std::move(place));
  }
  if (!installed(kFlatpakChrome).empty()) {
    // The host's own folder, as for the package, which the user does not own.
    places.push_back(place_of(info_of(PolicyBrowser::chrome), "Chrome" + kind, in.root));
  }
}

// Every installed browser whose policies --check reads: the distribution's
// packages, snaps, and Flatpaks of the system's and the user's installation.
std::vector<PolicyPlace> installed_policy_places(const CheckInputs& in) {
  std::vector<PolicyPlace> places;
  for (const auto& browser : policy_browsers()) {
    bool installed = std::any_of(browser.programs.begin(), browser.programs.end(),
                                 [&](const char* path) { return exists(in.root + path); });
    if (installed) places.push_back(place_of(browser, browser.name, in.root));
  }
  for (const auto& snap : kSnapBrowsers) {
    if (!exists(in.root + snap.command)) continue;
    const auto& info = info_of(snap.browser);
    PolicyPlace place = place_of(info, std::string(info.name) + " (snap)", in.root);
    if (*snap.policy_path) {
      place.folders = {snap.policy_path};
      place.where = snap.policy_path;
      place.fix_target = std::string(snap.policy_path) + "/" + kManagedPolicyFileName;
    }
    places.push_back(std::move(place));
  }
  add_flatpak_places(in, in.root, "/var/lib/flatpak", false, places);
  // The user's own installation, where flatpak --user puts it; the home is
  // named in full already.
  std::string data_home = env_value(in.env, "XDG_DATA_HOME");
  if (data_home.empty() || data_home.front() != '/') data_home = in.home + "/.local/share";
  add_flatpak_places(in, "", data_home + "/flatpak", true, places);
  return places;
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
  for (const auto& place : installed_policy_places(in)) {
    const std::string item = place.name + " policy";
    const std::string fix = "; fix: gatehop_linux --browser-policy " + place.option + " " +
                            (origins.empty() ? "https://vault.example.com" : joined(origins, " ")) +
                            " > " + place.fix_target +
                            (place.one_file ? " (merge it into a file of other policies)" : "") +
                            place.note;
    if (origins.empty()) {
      out.push_back({item, true,
                     "no vault origin to check it for (VAULT_ORIGINS, or --check URL)"});
      continue;
    }
    // The files the browser reads, in the order it reads them.
    std::vector<std::string> files;
    if (place.one_file) files.push_back(place.file);
    for (const auto& folder : place.folders) {
      std::vector<std::string> named = entries_of(place.root + folder);
      std::erase_if(named, [](const std::string& name) { return !name.ends_with(".json"); });
      for (const auto& name : named) files.push_back(folder + "/" + name);
    }
    std::vector<std::string> refused;  // origins no file lets through
    std::vector<std::string> reasons;
    for (const auto& origin : origins) {
      bool allowed = false;
      std::vector<std::string> said;
      for (const auto& file : files) {
        auto text = system_file(place.root + file);
        std::string refusal =
            !text ? (exists(place.root + file) ? "cannot be read as a file of at most 1 MiB"
                                               : "does not exist")
            : place.extension_depth ? outside_extension(place.root + file, place.extension_depth)
                                    : "";
        if (text && refusal.empty()) refusal = policy_refusal(place.browser, *text, origin);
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
      // A snap's or Flatpak's place is not the one its name suggests: said.
      const bool packaged = place.name == place.browser_name;
      out.push_back({item, true,
                     "lets " + joined(origins) + " open vexo:// links without a dialog" +
                         (packaged ? std::string() : " (" + place.where + ")") + place.note});
      continue;
    }
    std::string found =
        files.empty() ? "there is no policy in " + place.where : joined(reasons, "; ");
    out.push_back({item, false,
                   place.browser_name + " asks before it opens each vexo:// link from " +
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
      auto file = read_small_file(folder + "/" + id);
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
    auto file = read_small_file(list);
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
