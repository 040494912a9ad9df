/*
 * Works in two directions on one policy: policy_file_text writes the JSON that lets listed origins
 * open vexo links, and policy_refusal reads such a file back and explains what stops one origin.
 * Both rest on policy_origin, which turns typed text into the exact form browsers compare, so
 * callers put origins through it first. Firefox keeps its policies under a "policies" object and
 * also needs a handler entry; the other browsers have the origin list at the top level. An empty
 * string from the refusal functions means nothing stands in the way.
 */
#include "support/browser_policy.h"

#include <stdexcept>

#include "base/text.h"
#include "vault/answer_limits.h"

namespace gatehop {
namespace {

using Json = nlohmann::ordered_json;

// The writer and both readers use this constant, but the messages below spell the scheme out, so a
// change here has to be made there too.
constexpr const char* kScheme = "vexo";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

// Changes ASCII capitals only; other bytes stay as they are and later fail the host check.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits without a leading zero, at most `max`.
std::optional<unsigned> decimal(std::string_view text, unsigned max) {
  // Five characters at most keep the value at or below 99999, so the sum below cannot overflow.
  // "0" passes, "080" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Takes one part up to each dot. "1.2.3." fails because its last part is empty, and "1.2.3" fails
// on the count at the end.
bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    auto dot = host.find('.');
    if (!decimal(host.substr(0, dot), 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A DNS name in lower case: labels of letters, digits and inner hyphens. One
// whose last label is a number is an IPv4 address or nothing: browsers read
// such names as addresses.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // An empty label covers a leading, trailing or doubled dot, as in "a..b" or "host.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_lower_alnum(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  bool numeric = true;
  for (char c : last) numeric = numeric && is_digit(c);
  return !numeric || is_ipv4(host);
}

// Checks length, characters and the presence of a colon. The shortest text is "::", and 45
// characters is the longest full form with an embedded IPv4 address. Letters must already be lower
// case and the brackets removed, as policy_origin does.
bool is_ipv6_literal(std::string_view inside) {
  if (inside.size() < 2 || inside.size() > 45 || inside.find(':') == std::string_view::npos) {
    return false;
  }
  for (char c : inside) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f') && c != ':' && c != '.') return false;
  }
  return true;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// What AutoLaunchProtocolsFromOrigins (the same in both browser families)
// says about vexo:// from `origin`; "" when it allows it.
std::string auto_launch_refusal(const Json& policies, const std::string& origin) {
  // Collects the origins found and the problems met, and uses them only if no entry matches: one
  // exact match returns "" at once, whatever came before it. That is why a faulty entry is noted
  // and skipped rather than ending the search.
  const char* name = "AutoLaunchProtocolsFromOrigins";
  if (!policies.contains(name)) return std::string("has no ") + name + " policy";
  const Json& entries = policies.at(name);
  if (!entries.is_array()) return std::string(name) + " is not a list, so the browser ignores it";
  std::vector<std::string> origins;
  std::string problems;
  for (const Json& entry : entries) {
    if (!entry.is_object() || !entry.contains("protocol") || entry.at("protocol") != kScheme) {
      continue;
    }
    if (!entry.contains("allowed_origins") || !entry.at("allowed_origins").is_array()) {
      problems += std::string("; its vexo entry has no list of allowed_origins");
      continue;
    }
    for (const Json& allowed : entry.at("allowed_origins")) {
      if (!allowed.is_string()) {
        problems += "; an allowed origin is not a text";
        continue;
      }
      const auto& text = allowed.get_ref<const std::string&>();
      // Compared byte for byte, as the browser does, so the entry is not normalised first.
      if (text == origin) return "";
      origins.push_back(text);
      if (text.find('*') != std::string::npos) {
        problems += "; \"" + text + "\" is a wildcard, which the browser does not take";
      } else if (policy_origin(text) == origin) {
        problems += "; \"" + text + "\" is written in another form: the browser compares it as "
                    "written (use \"" + origin + "\")";
      }
    }
  }
  if (origins.empty() && problems.empty()) return std::string(name) + " has no entry for vexo";
  // Each problem starts with "; ", so they can be appended to the sentence as they are.
  return std::string(name) + " does not list " + origin + " for vexo" +
         (origins.empty() ? "" : " (it lists " + listed(origins) + ")") + problems;
}

std::string firefox_handler_refusal(const Json& policies) {
  const std::string wanted =
      "(\"Handlers\": {\"schemes\": {\"vexo\": {\"action\": \"useSystemDefault\", \"ask\": false}}})";
  // A pointer, so that it can move down one level per key without copying the JSON.
  const Json* at = &policies;
  for (const char* key : {"Handlers", "schemes", kScheme}) {
    if (!at->is_object() || !at->contains(key)) {
      return "has no Handlers entry for vexo " + wanted + ", so Firefox asks which program to use";
    }
    at = &at->at(key);
  }
  // value() throws on anything but an object, so the type is tested first. A missing key yields
  // null, which equals neither wanted value, so leaving out "ask" counts as a refusal.
  if (!at->is_object() || at->value("action", Json()) != "useSystemDefault" ||
      at->value("ask", Json()) != false) {
    return "its Handlers entry for vexo is not " + wanted;
  }
  return "";
}

}  // namespace

// The table is built on the first call and lives until the program ends, so pointers that
// policy_browser returns into it stay valid.
const std::vector<PolicyBrowserInfo>& policy_browsers() {
  static const std::vector<PolicyBrowserInfo> browsers = {
      // Firefox ESR reads /etc/firefox as the current Firefox does, not
      // /etc/firefox-esr.
      {PolicyBrowser::firefox, "firefox", "Firefox", "/etc/firefox/policies/policies.json", false,
       {"/usr/lib/firefox-esr/firefox-esr", "/usr/lib/firefox/firefox"}},
      {PolicyBrowser::chromium, "chromium", "Chromium", "/etc/chromium/policies/managed", true,
       {"/usr/lib/chromium/chromium"}},
      {PolicyBrowser::chrome, "chrome", "Chrome", "/etc/opt/chrome/policies/managed", true,
       {"/opt/google/chrome/chrome"}},
  };
  return browsers;
}

const PolicyBrowserInfo* policy_browser(std::string_view option) {
  for (const auto& info : policy_browsers()) {
    if (option == info.option) return &info;
  }
  return nullptr;
}

std::optional<std::string> policy_origin(std::string_view text) {
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, separator)) scheme += lower(c);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string rest;
  for (char c : text.substr(separator + 3)) rest += lower(c);

  std::string host;
  std::string_view port_text;
  std::string_view view = rest;
  if (view.starts_with('[')) {
    auto close = view.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(view.substr(1, close - 1))) {
      return std::nullopt;
    }
    host = view.substr(0, close + 1);
    view.remove_prefix(close + 1);
    if (!view.empty() && !view.starts_with(':')) return std::nullopt;
  } else {
    auto colon = view.find(':');
    host = view.substr(0, colon);
    if (!is_host_name(host)) return std::nullopt;
    // Both branches leave `view` empty or starting with ":", which the port code below relies on.
    view.remove_prefix(colon == std::string_view::npos ? view.size() : colon);
  }
  if (!view.empty()) {
    port_text = view.substr(1);
    auto port = decimal(port_text, 65535);
    if (!port || *port == 0) return std::nullopt;
    if (*port == (scheme == "https" ? 443u : 80u)) port_text = {};
  }
  return scheme + "://" + host + (port_text.empty() ? "" : ":" + std::string(port_text));
}

std::string policy_file_text(PolicyBrowser browser, const std::vector<std::string>& origins) {
  // Every origin goes into one entry for the scheme. Json::array keeps the outer list even though
  // it holds a single object.
  Json auto_launch = Json::array({Json{{"protocol", kScheme}, {"allowed_origins", origins}}});
  Json file;
  if (browser == PolicyBrowser::firefox) {
    file["policies"]["Handlers"]["schemes"][kScheme] = {{"action", "useSystemDefault"},
                                                       {"ask", false}};
    file["policies"]["AutoLaunchProtocolsFromOrigins"] = auto_launch;
  } else {
    file["AutoLaunchProtocolsFromOrigins"] = auto_launch;
  }
  // dump throws on text that is not UTF-8; origins in policy_origin's form are plain ASCII.
  return file.dump(2) + "\n";
}

std::string policy_refusal(PolicyBrowser browser, std::string_view file_text,
                           const std::string& origin) {
  Json file;
  try {
    file = parse_vault_json(file_text);
  } catch (const std::runtime_error& e) {
    return std::string("is not JSON the browser can read (") + e.what() + ")";
  }
  if (!file.is_object()) return "is not a JSON object";
  if (browser != PolicyBrowser::firefox) return auto_launch_refusal(file, origin);
  if (!file.contains("policies") || !file.at("policies").is_object()) {
    return "has no \"policies\" object";
  }
  const Json& policies = file.at("policies");
  // Both checks run before either is reported, so the user learns of both obstacles at once.
  std::string handler = firefox_handler_refusal(policies);
  std::string auto_launch = auto_launch_refusal(policies, origin);
  if (!handler.empty() && !auto_launch.empty()) return handler + "; and " + auto_launch;
  // At most one of the two is filled here, so joining them gives that one, or "" when the file
  // allows the links.
  return handler + auto_launch;
}

}  // namespace gatehop
