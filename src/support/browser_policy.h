// The enterprise policies that let a browser hand vexo:// links from the
// vault's web page to the launcher without asking the user each time, and
// the reading of such policies for --check.
//
// Browsers match the origins of these policies exactly ("https://host" or
// "https://host:port", no path, no wildcard), and the text goes into JSON
// files under /etc, so an origin is accepted only in that one strict form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatehop {

enum class PolicyBrowser { firefox, chromium, chrome };

struct PolicyBrowserInfo {
  PolicyBrowser browser;
  const char* option;  // as --browser-policy names it
  const char* name;    // as the user knows it
  // The file or folder of managed policies the browser reads; Chromium and
  // Chrome read every *.json file of their folder.
  const char* policy_path;
  bool policy_folder;
  // Where the browser's program is when it is installed from a package.
  std::vector<const char*> programs;
};

const std::vector<PolicyBrowserInfo>& policy_browsers();
const PolicyBrowserInfo* policy_browser(std::string_view option);

// The file name the kit uses in Chromium's and Chrome's policy folders.
inline constexpr const char* kManagedPolicyFileName = "vexo-links.json";

// `text` as a browser serialises an origin: scheme "https" or "http",
// a host (DNS name, IPv4 address, or an IPv6 address in brackets), an
// optional port; lower case, the scheme's default port left out. nullopt for
// anything else: a path (even "/"), user, query, fragment, wildcard, space or
// control character, an empty or malformed host, a port out of range.
std::optional<std::string> policy_origin(std::string_view text);

// The policy file's text for `browser` allowing vexo:// links from
// `origins` (each already in policy_origin's form), ending in a line end.
std::string policy_file_text(PolicyBrowser browser, const std::vector<std::string>& origins);

// What a policy file says about vexo:// links from `origin`: "" when it lets
// them open without a dialog, otherwise why not, for the user to read (the
// file is not JSON, too deep, a policy has the wrong type, the origin is
// missing, a wildcard stands where an origin should).
std::string policy_refusal(PolicyBrowser browser, std::string_view file_text,
                           const std::string& origin);

}  // namespace gatehop
