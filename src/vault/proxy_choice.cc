#include "vault/proxy_choice.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "config/deployment_settings.h"
#include "config/vault_origins.h"

namespace gatehop {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> non_empty(const EnvironmentLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// libcurl reads the scheme's own variable in lower case (and, but for
// http_proxy, in upper case), then ALL_PROXY.
std::optional<std::pair<std::string, std::string>> proxy_variable(const std::string& scheme,
                                                                  const EnvironmentLookup& env) {
  std::vector<std::string> names{scheme + "_proxy"};
  if (scheme != "http") {
    std::string upper = scheme + "_PROXY";
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    names.push_back(upper);
  }
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const auto& name : names) {
    if (auto value = non_empty(env, name)) return std::make_pair(name, *value);
  }
  return std::nullopt;
}

}  // namespace

const char* proxy_source_name(ProxySource source) {
  switch (source) {
    case ProxySource::settings: return "settings";
    case ProxySource::environment: return "environment";
    case ProxySource::desktop: return "desktop";
    case ProxySource::pac: return "PAC";
    case ProxySource::none: break;
  }
  return "none";
}

std::string proxy_for_display(const std::string& proxy) {
  auto scheme_end = proxy.find("://");
  std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto end = proxy.find_first_of("/?#", start);
  auto at = proxy.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return proxy;
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

bool no_proxy_matches(const std::string& list, const std::string& host) {
  std::string name = lower(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? list.size() + 1 : end + 1;
    entry.erase(std::remove_if(entry.begin(), entry.end(),
                               [](unsigned char c) { return std::isspace(c); }),
                entry.end());
    entry = lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool environment_names_proxy(const std::string& scheme, const EnvironmentLookup& env) {
  return proxy_variable(scheme, env) || non_empty(env, "no_proxy") || non_empty(env, "NO_PROXY");
}

ProxyChoice choose_proxy(const std::string& url, const DeploymentSettings* settings,
                         const EnvironmentLookup& env, const DesktopProxyLookup& desktop) {
  auto origin = origin_of_url(url);
  const std::string scheme = origin ? origin->scheme : "https";
  const std::string host = origin ? origin->host : "";
  ProxyChoice choice;
  if (settings && settings->proxy) {
    choice.source = ProxySource::settings;
    choice.set_by_launcher = true;
    choice.proxy = *settings->proxy == "DIRECT" ? "" : *settings->proxy;
    choice.reason = "PROXY=" + *settings->proxy;
    return choice;
  }
  if (environment_names_proxy(scheme, env)) {
    choice.source = ProxySource::environment;
    auto variable = proxy_variable(scheme, env);
    auto bypass = non_empty(env, "no_proxy");
    if (!bypass) bypass = non_empty(env, "NO_PROXY");
    if (bypass && no_proxy_matches(*bypass, host)) {
      choice.reason = "no_proxy=" + *bypass;
    } else if (variable) {
      choice.proxy = variable->second;
      choice.reason = variable->first;
    } else {
      choice.reason = "no_proxy=" + bypass.value_or("");
    }
    return choice;
  }
  if (!non_empty(env, "XDG_CURRENT_DESKTOP") || !desktop) return choice;
  if (auto found = desktop(url)) {
    choice.source = found->source;
    choice.proxy = found->proxy;
    choice.set_by_launcher = true;
    choice.reason = found->detail;
  }
  return choice;
}

}  // namespace gatehop
