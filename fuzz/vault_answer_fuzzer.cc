// Fuzzes what a vault answers: any server a link names can answer, so every
// body the launcher reads during preparation is outside input.
//
// The input is split at NUL bytes into the bodies of the calls, in the order
// preparation makes them: whoami, the account, the target, the launcher
// settings and the checkout. A missing part gets a well-formed record, so the
// fuzzer reaches the later calls. Beyond "no crash, no undefined behaviour,
// no stack overflow", every request must stay on the vault's own endpoints
// and carry clean header lines, whatever the answers held.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/link_values.h"
#include "config/deployment_settings.h"
#include "fakes/fake_process_runner.h"
#include "fuzz_support.h"
#include "session/command.h"
#include "vault/http_client.h"

namespace {

using gatehop::FatalError;

constexpr std::string_view kBase = "http://vault";
constexpr std::string_view kLink =
    "vexo://token=T+keystow_url=http://vault+account_id=7+transparent_credential=true";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vault answer fuzzer: broken promise: %s\n", what);
    std::abort();
  }
}

bool known_path(std::string_view path) {
  for (std::string_view fixed : {"/api/whoami", "/api/vexo_settings",
                                 "/api/jobs/LoginCheckoutCredentials",
                                 "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"}) {
    if (path == fixed) return true;
  }
  constexpr std::string_view kTargets = "/api/targets/";
  return path.starts_with(kTargets) && gatehop::is_plain_id(path.substr(kTargets.size()));
}

// Answers each call with the next part of the input, and checks the request.
class FuzzVault : public gatehop::HttpClient {
 public:
  explicit FuzzVault(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {}

  gatehop::HttpResponse send(const gatehop::HttpRequest& request) override {
    check(request.url.starts_with(kBase), "requests go to the link's vault");
    check(known_path(std::string_view(request.url).substr(kBase.size())),
          "requests stay on the vault's endpoints");
    for (const auto& [name, value] : request.headers) {
      check(!gatehop::has_control_character(name) && !gatehop::has_control_character(value),
            "header lines hold no control characters");
    }
    std::string_view path = std::string_view(request.url).substr(kBase.size());
    std::size_t slot = path == "/api/whoami"                         ? 0
                       : path.starts_with("/api/accounts/")          ? 1
                       : path.starts_with("/api/targets/")           ? 2
                       : path == "/api/vexo_settings"                ? 3
                                                                     : 4;
    static const char* const kDefaults[] = {
        R"({"username":"alice","provider":"ldap","domain":"CORP"})",
        R"({"id":7,"name":"root","target":42})",
        R"({"id":42,"name":"web01","target_type":"linux","permitted_checkout_types":"any"})",
        R"({})",
        R"({"result":{"password":"pw"}})",
    };
    if (slot < bodies_.size()) return {200, bodies_[slot]};
    return {200, kDefaults[slot]};
  }

 private:
  std::vector<std::string> bodies_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("GATEHOP_SETTINGS", GATEHOP_FUZZ_SETTINGS, 1);
  // An empty home: no configuration file, nothing written anywhere that matters.
  static char home[] = "/tmp/gatehop-fuzz-home.XXXXXX";
  if (!mkdtemp(home)) {
    std::perror("vault answer fuzzer: mkdtemp");
    std::exit(2);
  }
  setenv("HOME", home, 1);
  // Preparation prints a line for some settings; libFuzzer reports on stderr.
  if (!std::freopen("/dev/null", "w", stdout)) {
    std::perror("vault answer fuzzer: /dev/null");
    std::exit(2);
  }
  gatehop::fuzz::install_quiet_failures();
  try {
    gatehop::deployment_settings();
  } catch (const FatalError&) {
    std::fprintf(stderr, "vault answer fuzzer: cannot load %s\n", GATEHOP_FUZZ_SETTINGS);
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> bodies;
  while (!input.empty() && bodies.size() < 5) {
    auto cut = input.find('\0');
    bodies.emplace_back(input.substr(0, cut));
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  FuzzVault vault(std::move(bodies));
  gatehop::fakes::FakeProcessRunner runner;
  gatehop::fuzz::SilentDialogs dialogs;
  try {
    gatehop::LinuxCommand command(vault, runner, dialogs);
    command.set_args_encrypted(kLink);
  } catch (const FatalError&) {
  } catch (const gatehop::Failure&) {
  } catch (const std::exception&) {
    // The JSON library's type errors on records of the wrong shape travel to
    // the entry point's handler like any failure.
  }
  return 0;
}
