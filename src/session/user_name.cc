#include "session/user_name.h"

#include "session/command.h"
#include "vault/record_fields.h"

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
      std::string upn = required_text(*in.user, "user", "upn");
      if (upn.ends_with("@local")) upn.resize(upn.find('@'));
      return Secret(std::move(upn));
    }
    return Secret(required_text(*in.user, "user", "domain") + std::string(kDoubleBackslash) +
                  required_text(*in.user, "user", "username"));
  }

  std::string name = required_text(*in.account, "account", "name");
  if (in.protocol != Protocol::rdp) return Secret(std::move(name));

  if (flag_field(*in.target, "rdp_network_level_authentication_enabled")) {
    name = required_text(*in.target, "target", "name") + std::string(kDoubleBackslash) + name;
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

void Command::set_user_name() {
  UserNameInputs in;
  in.account = account_ ? &*account_ : nullptr;
  in.protocol = protocol;
  in.target = &target_;
  in.user = &user_data_;
  in.explicit_localhost = gateway_.explicit_localhost;
  in.send_gateway_token = gateway_.send_token;
  in.access_token = auth_token_.text();
  user_name_ = compose_user_name(in);
}

}  // namespace gatehop
