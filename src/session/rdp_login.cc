// The LinuxCommand steps of an RDP login's build: the client's version when
// the plan asks it, the second checkout, the connection file and the client
// command.

#include "base/text.h"
#include "rdp/client_version.h"
#include "rdp/password_dialogue.h"
#include "rdp/rdp_builder.h"
#include "session/command.h"

namespace gatehop {

std::optional<int> Command::rdp_client_major_version(const RdpPlan& rdp) const {
  std::string output = processes_.run_for_output(
      {rdp.command_base.front(), "--version"},
      with_library_path(current_environment(), rdp.library_path));
  return freerdp_major_version(output);
}

void Command::build_rdp() {
  const RdpPlan& rdp = plan_->rdp();
  RdpLogin login;
  login.domain = rdp.domain;
  login.command_base = rdp.command_base;
  login.user_name = Secret(std::string_view(plan_->user_name.text()));
  login.user_name_holds_token = rdp.user_name_holds_token;
  login.gateway = rdp.gateway;
  if (rdp.asks_client_version) login.client_major_version = rdp_client_major_version(rdp);
  if (rdp.checks_out_again) login.password = std::move(check_out().password);
  bool freerdp3 = login.client_major_version && *login.client_major_version >= 3;
  if (login.user_name_holds_token && !freerdp3) {
    // FreeRDP 2 reads its arguments from its command line alone, which
    // every local user can read, but takes the login name from a connection
    // file, which only the user can. The name as the client would have
    // read it from "/u:": one backslash of two taken out, as both the
    // typed-password dialogue and a direct start do.
    const Secret text =
        rdp_connection_file_text(Secret(unescape_backslashes(plan_->user_name.text())));
    login.connection_file = write_run_file(RunFile::rdp_connection, text.text());
  }
  client_ = build_rdp_command(std::move(login));
}

}  // namespace gatehop
