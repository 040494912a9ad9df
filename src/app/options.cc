#include "app/options.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <string_view>

#include "base/modules.h"
#include "base/process.h"
#include "bus/bus_module.h"
#include "base/version.h"
#include "gui/dialogs.h"
#include "support/browser_policy.h"
#include "support/self_check.h"
#include "vault/desktop_proxy.h"
#include "vault/http_client.h"

namespace gatehop {
namespace {

// How long the bus service waits for another call before it ends.
constexpr unsigned kServiceIdleSeconds = 10;

int self_check(const char* vault_url) {
  CheckInputs in;
  in.env = current_environment();
  in.home = home_directory();
  in.user = geteuid();
  in.version = kLauncherVersion;
  if (vault_url) in.vault_url = vault_url;
  in.dialog_module_problem = dialog_module_problem;
  in.desktop_proxy = desktop_proxy;
  bool all_ok = true;
  for (const auto& result : run_self_check(in, default_process_runner(), default_http_client())) {
    std::printf("%s\n", check_line(result).c_str());
    all_ok = all_ok && result.ok;
  }
  std::fflush(stdout);
  return all_ok ? 0 : 1;
}

// Prints the policy file that lets `browser` open vexo:// links from the
// origins without a dialog; refuses anything but an exact origin, since the
// text ends up in a file under /etc.
int browser_policy(int argc, char** argv) {
  const PolicyBrowserInfo* browser = argc >= 4 ? policy_browser(argv[2]) : nullptr;
  if (!browser) {
    std::fprintf(stderr,
                 "usage: gatehop_linux --browser-policy firefox|chromium|chrome ORIGIN...\n"
                 "  ORIGIN: the vault's web page, https://host or https://host:port\n");
    return 2;
  }
  std::vector<std::string> origins;
  for (int i = 3; i < argc; ++i) {
    auto origin = policy_origin(argv[i]);
    if (!origin) {
      std::fprintf(stderr,
                   "gatehop_linux: \"%s\" is not an origin: give scheme, host and port alone, "
                   "as https://vault.example.com or https://vault.example.com:8443 (no path, no "
                   "wildcard)\n",
                   argv[i]);
      return 2;
    }
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
      origins.push_back(*origin);
    }
  }
  std::fputs(policy_file_text(browser->browser, origins).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The bus started the launcher as its service (org.gatehop.Launcher.service).
int serve_session_bus() {
  std::string error;
  void* module = open_launcher_module(GATEHOP_BUS_MODULE_NAME, error);
  auto serve = module ? reinterpret_cast<gatehop_bus_serve_fn>(dlsym(module, GATEHOP_BUS_SERVE_SYMBOL))
                      : nullptr;
  std::string launcher = launcher_path();
  if (!serve || launcher.empty()) {
    std::fprintf(stderr, "gatehop_linux: the session-bus service cannot start: %s\n",
                 module ? "the module lacks " GATEHOP_BUS_SERVE_SYMBOL : error.c_str());
    return 1;
  }
  return serve(launcher.c_str(), kServiceIdleSeconds);
}

}  // namespace

std::optional<int> run_option(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view option = argv[1];
  if (option == "--version" && argc == 2) {
    std::printf("gatehop_linux %s\n", kLauncherVersion);
    return 0;
  }
  if (option == kServiceOption && argc == 2) return serve_session_bus();
  if (option == "--check" && (argc == 2 || argc == 3)) return self_check(argc == 3 ? argv[2] : nullptr);
  if (option == "--browser-policy") return browser_policy(argc, argv);
  return std::nullopt;
}

}  // namespace gatehop
