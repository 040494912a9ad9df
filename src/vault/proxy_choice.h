// Which proxy the vault is reached through, and why: the deployment's PROXY
// setting, else libcurl's proxy variables, else the desktop's own proxy
// settings (a PAC file included). The decision is a value, made from its
// inputs alone, so that the run and --check make the same one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace gatehop {

struct DeploymentSettings;

enum class ProxySource {
  settings,     // PROXY in the settings file
  environment,  // https_proxy, ALL_PROXY, no_proxy and the like, read by libcurl
  desktop,      // the desktop's proxy settings, set by hand
  pac,          // the desktop's proxy settings, through a PAC file
  none,         // nothing names a proxy
};

// What the desktop's settings say for one URL.
struct DesktopProxy {
  ProxySource source = ProxySource::desktop;  // desktop or pac
  std::string proxy;                          // "" for a direct connection
  std::string detail;                         // the PAC file's address, or why none was used
};

struct ProxyChoice {
  ProxySource source = ProxySource::none;
  // The proxy the vault's connection goes through, "" for a direct one.
  std::string proxy;
  // Whether the launcher names the proxy to libcurl (CURLOPT_PROXY); from
  // the environment libcurl takes it itself, no_proxy included.
  bool set_by_launcher = false;
  // The variable, setting or PAC file it came from, for --check.
  std::string reason;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
using DesktopProxyLookup = std::function<std::optional<DesktopProxy>(const std::string& url)>;

// The choice for `url` (the vault's origin). `desktop` is asked only when
// neither the settings nor the environment name a proxy, and only when
// `env` says a desktop session runs (XDG_CURRENT_DESKTOP): a run outside a
// desktop loads nothing for it.
ProxyChoice choose_proxy(const std::string& url, const DeploymentSettings* settings,
                         const EnvironmentLookup& env, const DesktopProxyLookup& desktop);

// libcurl's variables that name or bypass a proxy for `scheme`, in the order
// libcurl reads them.
bool environment_names_proxy(const std::string& scheme, const EnvironmentLookup& env);

// Whether `host` matches a no_proxy list as libcurl reads it ("*", names
// that match themselves and their subdomains, addresses).
bool no_proxy_matches(const std::string& list, const std::string& host);

// `proxy` with any user name and password left out, for messages.
std::string proxy_for_display(const std::string& proxy);

// "settings", "environment", "desktop", "PAC", "none".
const char* proxy_source_name(ProxySource source);

}  // namespace gatehop
