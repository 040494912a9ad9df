// --check's policy lines for browsers that are not the distribution's
// packages: snaps and Flatpaks (system-wide and per user), each read where it
// reads its policies, on a machine in a folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fakes/temp_dir.h"
#include "support/browser_policy.h"
#include "support/self_check.h"

namespace gatehop {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "https://vault.example.com";
const std::string kFlatpakFirefox = "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/";
const std::string kFlatpakChromium = "var/lib/flatpak/extension/org.chromium.Chromium.Extension.";

struct Machine {
  fakes::TempDir root;
  CheckInputs in;

  Machine() {
    fs::create_directories(root.path() / "home");
    in.env = {{"HOME", home()}};
    in.home = home();
    in.vault_url = kOrigin + "/web/";
    in.root = root.str();
  }
  std::string home() const { return (root.path() / "home").string(); }
  void add(const std::string& path, const std::string& text = "") { root.write(path, text); }
  void folder(const std::string& path) { fs::create_directories(root.path() / path); }
  static std::string firefox_policy() { return policy_file_text(PolicyBrowser::firefox, {kOrigin}); }
  static std::string chromium_policy() {
    return policy_file_text(PolicyBrowser::chromium, {kOrigin});
  }

  CheckResults run() {
    CheckResults out;
    check_browser_policies(in, out);
    return out;
  }
};

struct Expected {
  std::string item;
  bool ok;
  std::vector<std::string> says;  // each somewhere in the line's text
};

TEST(BrowserChecksTest, SnapAndFlatpakBrowsersAreCheckedWhereTheyReadPolicies) {
  const std::string fp_firefox_app = "var/lib/flatpak/app/org.mozilla.firefox/";
  const std::string fp_chromium_app = "var/lib/flatpak/app/org.chromium.Chromium/";
  const std::string user_flatpak = "home/.local/share/flatpak/";
  struct Case {
    std::string what;
    std::function<void(Machine&)> set_up;
    std::vector<Expected> expect;  // every line, in order
  };
  const std::vector<Case> cases = {
      {"nothing installed: no line", [](Machine&) {}, {}},
      {"Firefox snap with the system's policy",
       [](Machine& m) {
         m.add("snap/bin/firefox");
         m.add("etc/firefox/policies/policies.json", Machine::firefox_policy());
       },
       {{"Firefox (snap) policy", true,
         {"lets https://vault.example.com open vexo:// links without a dialog "
          "(/etc/firefox/policies/policies.json)"}}}},
      {"Firefox snap and package read the same file: both named",
       [](Machine& m) {
         m.add("snap/bin/firefox");
         m.add("usr/lib/firefox/firefox");
       },
       {{"Firefox policy", false, {"/etc/firefox/policies/policies.json does not exist"}},
        {"Firefox (snap) policy", false,
         {"/etc/firefox/policies/policies.json does not exist",
          "> /etc/firefox/policies/policies.json (merge it into a file of other policies)"}}}},
      {"Chromium snap: the package's folder does not count",
       [](Machine& m) {
         m.add("snap/bin/chromium");
         m.add("etc/chromium/policies/managed/vexo-links.json", Machine::chromium_policy());
       },
       {{"Chromium (snap) policy", false,
         {"there is no policy in /etc/chromium-browser/policies/managed",
          "--browser-policy chromium https://vault.example.com > "
          "/etc/chromium-browser/policies/managed/vexo-links.json"}}}},
      {"Chromium snap with a policy in its folder",
       [](Machine& m) {
         m.add("snap/bin/chromium");
         m.add("etc/chromium-browser/policies/managed/corp.json", Machine::chromium_policy());
       },
       {{"Chromium (snap) policy", true, {"(/etc/chromium-browser/policies/managed)"}}}},
      {"Flatpak Firefox: the host's /etc does not count",
       [&](Machine& m) {
         m.folder(fp_firefox_app + "x86_64/stable/active");
         m.add("etc/firefox/policies/policies.json", Machine::firefox_policy());
       },
       {{"Firefox (Flatpak) policy", false,
         {"/" + kFlatpakFirefox + "x86_64/stable/policies/policies.json does not exist",
          "> /" + kFlatpakFirefox + "x86_64/stable/policies/policies.json"}}}},
      {"Flatpak Firefox, two branches, a policy for stable only",
       [&](Machine& m) {
         m.folder(fp_firefox_app + "x86_64/beta");
         m.folder(fp_firefox_app + "x86_64/stable");
         m.add(kFlatpakFirefox + "x86_64/stable/policies/policies.json", Machine::firefox_policy());
       },
       {{"Firefox (Flatpak) policy", false, {"x86_64/beta/policies/policies.json does not exist"}},
        {"Firefox (Flatpak) policy", true,
         {"(/" + kFlatpakFirefox + "x86_64/stable/policies/policies.json)"}}}},
      {"Flatpak Chromium with a policy in an extension of any name",
       [&](Machine& m) {
         m.folder(fp_chromium_app + "x86_64/stable");
         m.add(kFlatpakChromium + "corp/x86_64/1/policies/managed/a.json", Machine::chromium_policy());
       },
       {{"Chromium (Flatpak) policy", true,
         {"(/" + kFlatpakChromium + "*/x86_64/1/policies/managed)"}}}},
      {"Flatpak Chromium: no extension, one of another version, one for another browser",
       [&](Machine& m) {
         m.folder(fp_chromium_app + "x86_64/stable");
         m.add(kFlatpakChromium + "old/x86_64/stable/policies/managed/a.json",
               Machine::chromium_policy());
         m.add("var/lib/flatpak/extension/org.chromium.Chromium.Policy.x/x86_64/1/policies/"
               "managed/a.json",
               Machine::chromium_policy());
         m.add("etc/chromium/policies/managed/vexo-links.json", Machine::chromium_policy());
       },
       {{"Chromium (Flatpak) policy", false,
         {"there is no policy in /" + kFlatpakChromium + "*/x86_64/1/policies/managed",
          "> /" + kFlatpakChromium + "vexo-links/x86_64/1/policies/managed/vexo-links.json"}}}},
      {"Flatpak Chromium with a policy for another origin and a broken file",
       [&](Machine& m) {
         m.folder(fp_chromium_app + "aarch64/stable");
         m.add(kFlatpakChromium + "a/aarch64/1/policies/managed/a.json", "{not json");
         m.add(kFlatpakChromium + "b/aarch64/1/policies/managed/b.json",
               policy_file_text(PolicyBrowser::chromium, {"https://other.example.com"}));
       },
       {{"Chromium (Flatpak) policy", false,
         {"a/aarch64/1/policies/managed/a.json is not JSON",
          "b/aarch64/1/policies/managed/b.json AutoLaunchProtocolsFromOrigins does not list "
          "https://vault.example.com"}}}},
      {"Flatpak policies linked out of their extension: the sandbox cannot follow them",
       [&](Machine& m) {
         m.folder(fp_firefox_app + "x86_64/stable");
         m.folder(fp_chromium_app + "x86_64/stable");
         m.add("etc/firefox/policies/policies.json", Machine::firefox_policy());
         m.folder(kFlatpakFirefox + "x86_64/stable/policies");
         fs::create_symlink(m.root.path() / "etc/firefox/policies/policies.json",
                            m.root.path() / kFlatpakFirefox / "x86_64/stable/policies/policies.json");
         // The extension's own folder a link to /etc, as Chromium's Flatpak
         // suggests: its files are inside it.
         m.add("etc/chromium-browser/policies/managed/vexo-links.json", Machine::chromium_policy());
         m.folder(kFlatpakChromium + "system-policies/x86_64");
         fs::create_directory_symlink(m.root.path() / "etc/chromium-browser",
                                      m.root.path() / (kFlatpakChromium + "system-policies/x86_64/1"));
       },
       {{"Firefox (Flatpak) policy", false,
         {"policies.json is a symbolic link to " + std::string("/"),
          "etc/firefox/policies/policies.json, out of the extension's folder, which the sandbox "
          "cannot follow"}},
        {"Chromium (Flatpak) policy", true, {"lets https://vault.example.com open"}}}},
      {"Flatpak Chrome reads the host's folder",
       [](Machine& m) {
         m.folder("var/lib/flatpak/app/com.google.Chrome/x86_64/stable");
         m.add("etc/opt/chrome/policies/managed/vexo-links.json", Machine::chromium_policy());
       },
       {{"Chrome (Flatpak) policy", true, {"(/etc/opt/chrome/policies/managed)"}}}},
      {"per-user Flatpak Firefox: checked in the user's folder, and said so",
       [&](Machine& m) {
         m.folder(user_flatpak + "app/org.mozilla.firefox/x86_64/stable");
         m.add(user_flatpak + "extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/"
                              "policies.json",
               Machine::firefox_policy());
       },
       {{"Firefox (Flatpak, per user) policy", true,
         {"home/.local/share/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/"
          "policies/policies.json)",
          "that user may change: install the browser system-wide to enforce them"}}}},
      {"per-user Flatpak Chromium under XDG_DATA_HOME",
       [](Machine& m) {
         m.in.env["XDG_DATA_HOME"] = m.root.str() + "/data";
         m.folder("data/flatpak/app/org.chromium.Chromium/x86_64/stable");
         m.folder("home/.local/share/flatpak/app/org.mozilla.firefox/x86_64/stable");
       },
       {{"Chromium (Flatpak, per user) policy", false,
         {"/data/flatpak/extension/org.chromium.Chromium.Extension.*/x86_64/1/policies/managed; fix",
          "install the browser system-wide"}}}},
      {"what is not an installed application: a file, the current link, an empty folder",
       [&](Machine& m) {
         m.add(fp_firefox_app + "x86_64");
         m.folder(fp_chromium_app + "x86_64");
         m.add(fp_chromium_app + "current");
         m.folder("var/lib/flatpak/app/org.example.Other/x86_64/stable");
         m.folder("snap/bin/chromium.chromedriver");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.set_up(machine);
    CheckResults results = machine.run();
    ASSERT_EQ(results.size(), c.expect.size()) << [&] {
      std::string text;
      for (const auto& r : results) text += check_line(r) + "\n";
      return text;
    }();
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].item, c.expect[i].item);
      EXPECT_EQ(results[i].ok, c.expect[i].ok) << check_line(results[i]);
      for (const auto& says : c.expect[i].says) {
        EXPECT_NE(results[i].text.find(says), std::string::npos)
            << says << "\n" << check_line(results[i]);
      }
    }
  }
}

}  // namespace
}  // namespace gatehop
