#include "app/options.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/process.h"
#include "base/version.h"
#include "gui/dialogs.h"
#include "support/self_check.h"
#include "vault/desktop_proxy.h"
#include "vault/http_client.h"

namespace gatehop {
namespace {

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

}  // namespace

std::optional<int> run_option(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view option = argv[1];
  if (option == "--version" && argc == 2) {
    std::printf("gatehop_linux %s\n", kLauncherVersion);
    return 0;
  }
  if (option == "--check" && (argc == 2 || argc == 3)) return self_check(argc == 3 ? argv[2] : nullptr);
  return std::nullopt;
}

}  // namespace gatehop
