// The framework of the self-check, and its items for the settings file, the
// display and the vault.
#include "support/self_check.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "base/files.h"
#include "base/text.h"
#include "config/deployment_settings.h"
#include "config/vault_origins.h"
#include "vault/connection_options.h"
#include "support/browser_policy.h"

namespace gatehop {
namespace {

CheckResult ok(std::string item, std::string text) { return {std::move(item), true, std::move(text)}; }
CheckResult problem(std::string item, std::string text) {
  return {std::move(item), false, std::move(text)};
}

std::string settings_path(const CheckInputs& in) {
  std::string named = env_value(in.env, "GATEHOP_SETTINGS");
  return named.empty() ? kDefaultSettingsPath : named;
}

std::string user_name(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw && pw->pw_name ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The settings file's lines, or why there are none; problems go to `out`.
bool read_settings(const CheckInputs& in, SettingLines& lines, CheckResults& out) {
  const std::string path = settings_path(in);
  const std::string which =
      path + (env_value(in.env, "GATEHOP_SETTINGS").empty() ? "" : " (named by GATEHOP_SETTINGS)");
  auto file = read_small_file(path);
  std::optional<Secret> text;  // the keys, wiped when it goes
  struct stat info {};
  if (file) {
    text.emplace(std::move(file->text));
    info = file->info;
  }
  if (!text) {
    struct stat there;
    if (stat(path.c_str(), &there) != 0 && errno == ENOENT) {
      out.push_back(problem("settings file",
                            which + " does not exist, so links cannot be decoded; fix: cp "
                            "/etc/vexo/gatehop.conf.example " + path +
                            " and put in the keys the vault shares (man gatehop_linux)"));
    } else {
      out.push_back(problem("settings file",
                            which + " cannot be read as " + user_name(in.user) +
                                "; fix: let the launcher's users read it (chgrp GROUP " + path +
                                "; chmod 0640 " + path + ")"));
    }
    return false;
  }
  if (auto unsafe = settings_file_ownership_reason(info.st_uid, info.st_mode, in.user);
      !unsafe.empty()) {
    out.push_back(problem("settings file", which + " " + unsafe +
                                               ", so the launcher refuses it; fix: " +
                                               settings_file_ownership_fix(path)));
  } else {
    out.push_back(ok("settings file", which + ", owner " + user_name(info.st_uid) + ", mode " +
                                          octal_mode(info.st_mode)));
  }
  std::string unreadable = read_setting_lines(text->text(), path, lines);
  if (!unreadable.empty()) {
    out.push_back(problem("settings file", unreadable + "; fix: write each setting as NAME=value"));
    return false;
  }
  return true;
}

// Which proxy a run would take to the vault at `where`, and why: the same
// choice the run makes, from the settings file, the environment and the
// desktop.
void check_vault_proxy(const CheckInputs& in, const std::string& where, CheckResults& out) {
  SettingLines lines;
  CheckResults ignored;
  DeploymentSettings settings;
  if (read_settings(in, lines, ignored)) {
    auto proxy = lines.values.find("PROXY");
    if (proxy != lines.values.end() && setting_value_problem("PROXY", proxy->second).empty()) {
      settings.proxy = proxy->second;
    }
  }
  EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = in.env.find(name);
    if (it == in.env.end()) return std::nullopt;
    return it->second;
  };
  ProxyChoice choice = choose_proxy(where + "/", &settings, env, in.desktop_proxy);
  std::string why = choice.source == ProxySource::none
                        ? "no PROXY setting, no proxy variable, no desktop proxy"
                        : std::string(proxy_source_name(choice.source)) + ": " +
                              proxy_for_display(choice.reason);
  if (choice.proxy.empty()) {
    out.push_back(ok("vault proxy", where + " is reached directly (" + why + ")"));
  } else {
    out.push_back(ok("vault proxy", where + " is reached through " +
                                        proxy_for_display(choice.proxy) + " (" + why + ")"));
  }
}

}  // namespace

std::optional<std::string> output_of(ProcessRunner& processes, const std::vector<std::string>& argv,
                                     const Environment& env) {
  try {
    return processes.run_for_output(argv, env);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

std::string check_line(const CheckResult& result) {
  return std::string(result.ok ? "ok      " : "PROBLEM ") + result.item + ": " + result.text;
}

CheckResults run_self_check(const CheckInputs& in, ProcessRunner& processes, HttpClient& http) {
  CheckResults out;
  out.push_back(ok("version", "gatehop_linux " + in.version));
  check_settings(in, out);
  check_handler(in, processes, out);
  check_browser(in, processes, out);
  check_link_path(in, processes, out);
  check_browser_policies(in, out);
  check_vexo_claimants(in, out);
  check_ssh_clients(in, processes, out);
  check_rdp_clients(in, processes, out);
  check_display(in, out);
  check_vault(in, http, out);
  return out;
}

std::vector<std::string> checked_vault_origins(const CheckInputs& in) {
  std::vector<std::string> texts;
  std::optional<std::vector<Origin>> origins;
  if (in.vault_url) {
    if (auto origin = origin_of_url(*in.vault_url)) origins = std::vector<Origin>{*origin};
  } else {
    SettingLines lines;
    CheckResults ignored;
    if (!read_settings(in, lines, ignored)) return texts;
    auto listed = lines.values.find("VAULT_ORIGINS");
    if (listed != lines.values.end()) origins = parse_origin_list(listed->second);
  }
  for (const auto& origin : origins.value_or(std::vector<Origin>{})) {
    if (auto text = policy_origin(origin_text(origin))) texts.push_back(*text);
  }
  return texts;
}

void check_settings(const CheckInputs& in, CheckResults& out) {
  SettingLines lines;
  if (!read_settings(in, lines, out)) return;
  const auto& values = lines.values;
  for (const char* name : kRequiredSettings) {
    auto it = values.find(name);
    if (it == values.end()) {
      out.push_back(problem(name, std::string("missing; fix: add ") + name +
                                      "=... with the value the vault uses"));
    } else if (auto what = setting_value_problem(name, it->second); !what.empty()) {
      out.push_back(problem(name, what + "; fix: put in the value the vault uses"));
    } else {
      out.push_back(ok(name, "set"));
    }
  }

  auto origins = values.find("VAULT_ORIGINS");
  if (origins == values.end()) {
    out.push_back(problem("VAULT_ORIGINS",
                          "not set: a link may name any server as the vault, and that server gets "
                          "the user's access token (and, for a checkout, an agent token the real "
                          "vault accepts); fix: VAULT_ORIGINS=https://vault.example.com"));
  } else if (auto what = setting_value_problem("VAULT_ORIGINS", origins->second); !what.empty()) {
    out.push_back(problem("VAULT_ORIGINS", what + "; fix: e.g. VAULT_ORIGINS=https://vault.example.com"));
  } else {
    out.push_back(ok("VAULT_ORIGINS", std::string(origins->second)));
  }

  auto require = values.find("REQUIRE_CERT_VERIFICATION");
  const std::string allows =
      ": a link with verify_cert=0 turns certificate verification off, so whoever sits on the "
      "network path can pose as the vault; fix: REQUIRE_CERT_VERIFICATION=yes";
  if (require == values.end()) {
    out.push_back(problem("REQUIRE_CERT_VERIFICATION", "not set" + allows));
  } else if (auto what = setting_value_problem("REQUIRE_CERT_VERIFICATION", require->second);
             !what.empty()) {
    out.push_back(problem("REQUIRE_CERT_VERIFICATION", what + "; fix: REQUIRE_CERT_VERIFICATION=yes"));
  } else if (require->second == "no") {
    out.push_back(problem("REQUIRE_CERT_VERIFICATION", "no" + allows));
  } else {
    out.push_back(ok("REQUIRE_CERT_VERIFICATION", "yes"));
  }

  if (auto proxy = values.find("PROXY"); proxy != values.end()) {
    if (auto what = setting_value_problem("PROXY", proxy->second); !what.empty()) {
      out.push_back(problem("PROXY", what + "; fix: e.g. PROXY=http://proxy.example.com:3128, or "
                                            "PROXY=DIRECT"));
    } else {
      out.push_back(ok("PROXY", std::string(proxy->second)));
    }
  }
  auto ca = values.find("CA_FILE");
  if (ca == values.end()) {
    out.push_back(ok("CA store", "the system's authorities (update-ca-certificates)"));
  } else if (auto what = setting_value_problem("CA_FILE", ca->second); !what.empty()) {
    out.push_back(problem("CA_FILE", what + "; fix: e.g. CA_FILE=/etc/vexo/company-ca.pem"));
  } else {
    auto pem = read_ca_file(std::string(ca->second));
    if (!pem) {
      out.push_back(problem("CA_FILE", pem.error() + ", so no vault can be reached; fix: "
                                       "put the authorities' PEM certificates there, owned by "
                                       "root and writable by nobody else"));
    } else {
      out.push_back(ok("CA store", "CA_FILE " + std::string(ca->second) +
                                       ", in place of the system's authorities"));
    }
  }
}

void check_display(const CheckInputs& in, CheckResults& out) {
  std::string x11 = env_value(in.env, "DISPLAY");
  std::string wayland = env_value(in.env, "WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) {
    out.push_back(problem("display",
                          "neither DISPLAY nor WAYLAND_DISPLAY is set: messages become console "
                          "lines, the certificate window cannot open and RDP clients cannot "
                          "start; fix: run from the desktop session (or export DISPLAY)"));
  } else {
    std::string found = x11.empty() ? "" : "DISPLAY=" + x11;
    if (!wayland.empty()) found += (found.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + wayland);
    out.push_back(ok("display", found));
  }
  std::string module = in.dialog_module_problem ? in.dialog_module_problem() : "";
  if (module.empty()) {
    out.push_back(ok("dialog module", "loads"));
  } else {
    out.push_back(problem("dialog module",
                          module + ": messages become console lines and the RDP certificate "
                                   "question cannot be asked; fix: reinstall the package, with "
                                   "GTK 3 (apt-get install libgtk-3-0)"));
  }
}

void check_vault(const CheckInputs& in, HttpClient& http, CheckResults& out) {
  if (!in.vault_url) return;
  const std::string& url = *in.vault_url;
  auto origin = origin_of_url(url);
  if (!origin) {
    out.push_back(problem("vault", "\"" + url + "\" is not an http:// or https:// URL; fix: give "
                                                "the vault's address, e.g. https://vault.example.com"));
    return;
  }
  const std::string where = origin_text(*origin);
  check_vault_proxy(in, where, out);
  if (origin->scheme != "https") {
    out.push_back(problem("vault TLS", where + " is plain HTTP: the access token would cross the "
                                               "network readable; fix: use the vault's https:// "
                                               "address"));
  } else {
    // No token and no agent token: a bare GET of the root proves the
    // handshake and the certificate, whatever the answer's status.
    HttpRequest request{HttpMethod::get, where + "/", {}, std::nullopt, true};
    try {
      HttpResponse answer = http.send(request);
      out.push_back(ok("vault TLS", where + ": handshake and certificate verified (HTTP status " +
                                        std::to_string(answer.status) + ")"));
    } catch (const HttpError& e) {
      out.push_back(problem(
          "vault TLS",
          where + ": " + e.what() +
              "; fix: check the address and the proxy, and install the certificate of the "
              "authority that signed the vault's (in /usr/local/share/ca-certificates, then "
              "update-ca-certificates; or name its PEM file in CA_FILE)"));
    }
  }

  SettingLines lines;
  CheckResults ignored;
  if (!read_settings(in, lines, ignored)) return;
  auto listed = lines.values.find("VAULT_ORIGINS");
  auto origins = listed == lines.values.end() ? std::nullopt : parse_origin_list(listed->second);
  if (!origins) return;  // the VAULT_ORIGINS line has said so already
  if (std::find(origins->begin(), origins->end(), *origin) != origins->end()) {
    out.push_back(ok("vault in VAULT_ORIGINS", where + " is listed"));
  } else {
    out.push_back(problem("vault in VAULT_ORIGINS",
                          where + " is not listed, so links to it are refused; fix: add it to "
                                  "VAULT_ORIGINS in " + settings_path(in)));
  }
}

}  // namespace gatehop
