#include "session/user_name.h"


namespace gatehop {
namespace {

constexpr std::string_view kDoubleBackslash = "\\\\";

std::string double_backslashes(const std::string& name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

}  // namespace

Secret compose_user_name(const UserNameInputs& in) {
  if (!in.account) {
    if (in.protocol == Protocol::ssh) {
      std::string upn = in.user->upn();
      if (upn.ends_with("@local")) upn.resize(upn.find('@'));
      return Secret(std::move(upn));
    }
    return Secret(in.user->domain() + std::string(kDoubleBackslash) + in.user->username());
  }

  std::string name = in.account->name();
  if (in.protocol != Protocol::rdp) return Secret(std::move(name));

  if (in.target->network_level_authentication()) {
    name = in.target->name() + std::string(kDoubleBackslash) + name;
  } else if (name.find('\\') != std::string::npos &&
             name.find(kDoubleBackslash) == std::string::npos) {
    name = double_backslashes(name);
  } else if (in.explicit_localhost) {
    name = std::string(".").append(kDoubleBackslash).append(name);
  }
  if (!in.access_token.empty() && in.send_gateway_token) {
    // Built in the secret itself: no plain copy of the token is left behind.
    Secret login(std::string_view("token~"));
    login.append(in.access_token);
    login.append("%");
    login.append(name);
    return login;
  }
  return Secret(std::move(name));
}

}  // namespace gatehop
