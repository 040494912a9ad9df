// The LinuxCommand steps of an RDP login: the configuration's command line,
// the client's version for a gateway, the checkout and the client command.

#include <cstdlib>

#include "base/failure.h"
#include "base/text.h"
#include "rdp/client_version.h"
#include "rdp/password_dialogue.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"

namespace gatehop {
namespace {


}  // namespace

std::vector<std::string> Command::get_rdp_command_base() const {
  auto installed = [this](const std::string& path) { return processes_.can_run(path); };
  return rdp_command_base(configuration(), target_name_, home_directory(),
                          default_rdp_client(installed));
}

std::optional<int> Command::rdp_client_major_version(const std::string& client) const {
  std::string output = processes_.run_for_output(
      {client, "--version"},
      with_library_path(current_environment(), rdp_library_path(configuration())));
  return freerdp_major_version(output);
}

void Command::build_rdp() {
  RdpLogin login;
  login.domain = rdp_domain(target_name_);
  login.command_base = get_rdp_command_base();
  login.user_name = Secret(std::string_view(user_name_.text()));
  login.user_name_holds_token =
      !auth_token_.empty() && user_name_.text().find(auth_token_.text()) != std::string::npos;
  login.gateway = gateway_.address;
  if (!login.gateway.empty() || login.user_name_holds_token) {
    // Each FreeRDP version rejects the other's gateway option, and only
    // FreeRDP 3 reads its arguments from elsewhere than its command line:
    // only such a login asks the client which it is.
    login.client_major_version = rdp_client_major_version(login.command_base.front());
  }
  if (!gateway_.authenticates && transparent_credential_) {
    // Checked out again even when preparation already did: vaults have always
    // seen two checkout requests per RDP launch and their logs are read that
    // way. The one check-in at the end of the run covers both.
    CheckedOutCredentials creds = check_out();
    login.password = std::move(creds.password);
  }
  bool freerdp3 = login.client_major_version && *login.client_major_version >= 3;
  if (login.user_name_holds_token && !freerdp3) {
    // FreeRDP 2 reads its arguments from its command line alone, which
    // every local user can read, but takes the login name from a connection
    // file, which only the user can. The name as the client would have
    // read it from "/u:": one backslash of two taken out, as both the
    // typed-password dialogue and a direct start do.
    const Secret text = rdp_connection_file_text(Secret(unescape_backslashes(user_name_.text())));
    login.connection_file =
        run_files_.create(RunFile::rdp_connection, text.text(), [this] { note_run_files(); });
  }
  client_ = build_rdp_command(std::move(login));
}

}  // namespace gatehop
