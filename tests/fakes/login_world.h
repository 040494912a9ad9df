// A vault, a home folder and a process runner for driving a LinuxCommand
// from its link to its client command line, with nothing real behind them.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_http.h"
#include "fakes/fake_process_runner.h"
#include "fakes/fatal.h"
#include "fakes/temp_dir.h"
#include "session/command.h"

namespace gatehop::fakes {

inline constexpr const char* kWhoamiPath = "/api/whoami";
inline constexpr const char* kSettingsPath = "/api/vexo_settings";
inline constexpr const char* kCheckoutPath = "/api/jobs/LoginCheckoutCredentials";
inline constexpr const char* kCheckinPath = "/api/jobs/CheckinCredentials";

inline std::string account_path(const std::string& id) {
  return "/api/accounts/" + id + "?_expand_target=false&_expand_effective_acl=false";
}

// An account login with transparent credentials, as most tests want it.
inline constexpr const char* kAccountLink =
    "vexo://token=T+keystow_url=http://vault+account_id=7+transparent_credential=true";
// The same account without transparent credentials.
inline constexpr const char* kOpaqueLink = "vexo://token=T+keystow_url=http://vault+account_id=7";

struct LoginWorld {
  TempDir home;
  ScopedEnv home_env{"HOME", home.str()};
  // The journal of runs goes under the home folder too.
  ScopedEnv state_env{"XDG_STATE_HOME", std::nullopt};
  ScopedRecordingDialogs fatal;
  FakeHttp http;
  FakeProcessRunner runner;

  Json user = {{"username", "alice"},
               {"provider", "ldap"},
               {"domain", "CORP"},
               {"upn", "alice@corp.example"}};
  Json account = {{"id", 7}, {"name", "root"}, {"target", 42}};
  Json target = {
      {"id", 42}, {"name", "web01"}, {"target_type", "linux"}, {"permitted_checkout_types", "any"}};
  Json settings = Json::object();
  Json checkout = {{"result", {{"password", "s3cret"}}}};
  std::string account_id = "7";
  std::string target_path = "/api/targets/42";

  // Registers the records above (after any answer a test queued itself).
  void serve() {
    http.on("GET", kWhoamiPath, 200, user.dump());
    http.on("GET", account_path(account_id), 200, account.dump());
    http.on("GET", target_path, 200, target.dump());
    http.on("GET", kSettingsPath, 200, settings.dump());
    http.on("POST", kCheckoutPath, 200, checkout.dump());
    http.on("POST", kCheckinPath, 200, "");
  }

  std::unique_ptr<LinuxCommand> prepare(const std::string& link = kAccountLink) {
    serve();
    auto command = std::make_unique<LinuxCommand>(http, runner, fatal.dialogs);
    command->set_args_encrypted(link);
    return command;
  }

  std::filesystem::path config_dir() const { return home.path() / ".config/vexo"; }
};

}  // namespace gatehop::fakes
