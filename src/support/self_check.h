// gatehop_linux --check: what a support desk asks first, each item answered
// on one line, "ok" or what is wrong and how to fix it. Every look at the
// machine goes through the process and HTTP seams or reads files, so the
// checks run in tests against fakes and folders of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/process.h"
#include "vault/http_client.h"
#include "vault/proxy_choice.h"

namespace gatehop {

struct CheckResult {
  std::string item;
  bool ok = false;
  // When ok, what was found; otherwise what is wrong and how to fix it.
  std::string text;
  bool operator==(const CheckResult&) const = default;
};
using CheckResults = std::vector<CheckResult>;

struct CheckInputs {
  Environment env;  // the launcher's environment
  std::string home;
  uid_t user = 0;
  std::string version;
  // --check's vault URL; without one, no request is made.
  std::optional<std::string> vault_url;
  // Why the dialog module does not load, "" when it does.
  std::function<std::string()> dialog_module_problem;
  // The desktop's proxy settings for a URL (null: none).
  DesktopProxyLookup desktop_proxy;

  // Put before the machine's own paths (/etc, /proc, /usr, /opt): "" on the
  // machine itself, a folder standing for it in tests.
  std::string root;
};

// Every check in turn.
CheckResults run_self_check(const CheckInputs& in, ProcessRunner& processes, HttpClient& http);

// One line: "ok      ITEM: TEXT" or "PROBLEM ITEM: TEXT".
std::string check_line(const CheckResult& result);

// The parts, in the order run_self_check runs them.
void check_settings(const CheckInputs& in, CheckResults& out);
void check_handler(const CheckInputs& in, ProcessRunner& processes, CheckResults& out);
void check_browser(const CheckInputs& in, ProcessRunner& processes, CheckResults& out);
void check_link_path(const CheckInputs& in, ProcessRunner& processes, CheckResults& out);
void check_browser_policies(const CheckInputs& in, CheckResults& out);
void check_vexo_claimants(const CheckInputs& in, CheckResults& out);
void check_ssh_clients(const CheckInputs& in, ProcessRunner& processes, CheckResults& out);
void check_rdp_clients(const CheckInputs& in, ProcessRunner& processes, CheckResults& out);
void check_display(const CheckInputs& in, CheckResults& out);
void check_vault(const CheckInputs& in, HttpClient& http, CheckResults& out);

// The commands of the user's ssh configuration that get the login name in
// their arguments ("ProxyCommand", "KnownHostsCommand", "LocalCommand" when
// permitted, "Match exec"), read from what `ssh -G -v -l {probe_user} HOST`
// printed.
std::vector<std::string> ssh_commands_given_the_login_name(std::string_view ssh_g_output,
                                                           std::string_view probe_user);

// The origins whose links the browsers' policies should let through: the
// one of --check's URL, else those of the settings' VAULT_ORIGINS; none when
// neither gives one.
std::vector<std::string> checked_vault_origins(const CheckInputs& in);

// What a program printed, or nothing when it cannot be started.
std::optional<std::string> output_of(ProcessRunner& processes, const std::vector<std::string>& argv,
                                     const Environment& env);

// Where desktops look for desktop files: $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share) with /applications.
std::vector<std::string> application_folders(const Environment& env, const std::string& home);

}  // namespace gatehop
