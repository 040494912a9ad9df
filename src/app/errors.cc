#include "app/errors.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "base/debug.h"
#include "base/fatal_error.h"
#include "gui/message_box.h"

namespace gatehop {
namespace {

const std::map<int, std::string_view>& ssh_messages() {
  static const std::map<int, std::string_view> table = {
      {1, "Generic error"},
      {2, "Connection failed"},
      {3, "General runtime error (sshpass)"},
      {4, "Unrecognized response from ssh (sshpass)"},
      {5, "Invalid/incorrect password (sshpass)"},
      {6, "Host public key is unknown (sshpass) - Fix host key in Keystow!"},
      {65, "Host not allowed to connect"},
      {255, "Permission denied (publickey)"},
  };
  return table;
}

const std::map<int, std::string_view>& rdp_messages() {
  // Kept letter for letter, typos included ("Conn dedied", "License cant
  // upgdrade"): users and support look these texts up, and scripts match them.
  static const std::map<int, std::string_view> table = {
      {1, "Disconnect"},
      {2, "Logoff"},
      {3, "Idle timeout"},
      {4, "Logon timeout"},
      {5, "Conn replaced"},
      {6, "Out of memory"},
      {7, "Conn dedied"},
      {8, "Conn denied fips"},
      {9, "User privileges"},
      {10, "Fresh credentials required"},
      {11, "Disconnect by user"},
      {16, "License internal"},
      {17, "No license server"},
      {18, "No license"},
      {19, "License bad client msg"},
      {20, "License HWID does not match"},
      {21, "License bad client"},
      {22, "License cant finish protocol"},
      {23, "License client ended protocol"},
      {24, "License bad client encryption"},
      {25, "License cant upgdrade"},
      {26, "License no remote connections"},
      {32, "RDP error"},
      {128, "Parse arguments error"},
      {129, "Memory error"},
      {130, "Protocol error"},
      {131, "Conn failed"},
      {132, "Auth failure"},
      {255, "Unknown error"},
      {1002, "Communication error"},
  };
  return table;
}

}  // namespace

void show_fatal_error(const FatalError& fatal) { show_error_message("Error", fatal.message); }

std::string get_error_message(const std::optional<Protocol>& protocol, int error_code) {
  const std::map<int, std::string_view>* table = nullptr;
  if (protocol == Protocol::ssh) table = &ssh_messages();
  if (protocol == Protocol::rdp) table = &rdp_messages();
  if (!table) return "";
  auto it = table->find(error_code);
  return it == table->end() ? "" : std::string(it->second);
}

void show_error_code(const std::optional<Protocol>& protocol, int error_code,
                     const std::string& error_message) {
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) on chains of
  // operator+ that start with a literal.
  std::string detail = std::to_string(error_code);
  detail.append(", message: ").append(error_message);
  debug_line(std::string("Error! Code: ").append(detail));
  if (protocol == Protocol::rdp && error_code == 11) return;
  std::string title = protocol_name(protocol);
  title.append(" error!");
  show_error_message(title, std::string("Error code: ").append(detail));
}

}  // namespace gatehop
