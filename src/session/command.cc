#include "session/command.h"

#include <algorithm>
#include <cctype>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/text.h"
#include "gui/message_box.h"
#include "session/link.h"
#include "vault/agent_token.h"

namespace gatehop {
namespace {

std::optional<std::string> host_key_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Failure("the target's host key is not a pair of texts");
  return value.get<std::string>();
}

}  // namespace

std::string required_text(const Json& record, const char* record_name, const char* field) {
  if (!record.is_object() || !record.contains(field)) {
    throw Failure(std::string(record_name) + " record has no \"" + field + "\"");
  }
  const Json& value = record.at(field);
  if (!value.is_string()) {
    throw Failure(std::string(record_name) + " record's \"" + field + "\" is not a text");
  }
  return value.get<std::string>();
}

Command::Command(HttpClient& http) : _http(http) {}

Command::~Command() {
  wipe_secret(_password);
  wipe_secret(_priv_key);
  wipe_secret(_auth_token);
  wipe_secret(_agent_token);
}

VaultEndpoint Command::_vault() const {
  return VaultEndpoint{_http, _keystow_url, _auth_token, _need_cert_verification};
}

Json Command::_target_use_brelt() const {
  if (_target.is_object() && _target.contains("use_brelt")) return _target.at("use_brelt");
  return "default";
}

bool Command::_delivers_credential() const {
  return _target_use_brelt() != "yes" && !json_truthy(_gateway_auth_enabled) &&
         _transparent_credential;
}

bool Command::_exists(const std::optional<std::string>& credential) {
  return credential && !credential->empty();
}

void Command::set_args_encrypted(std::string_view link) {
  LaunchParams params = parse_args(link);
  _keystow_url = std::move(params.keystow_url);
  _auth_token = std::move(params.token);
  _account_id = std::move(params.account_id);
  _target_id = params.target_id ? Json(*params.target_id) : Json();
  _transparent_credential = params.transparent_credential;
  _need_cert_verification = params.need_cert_verification;
  _prepare();
}

void Command::_prepare() {
  _user_data = get_user_data(_vault());
  _agent_token = create_agent_token(required_text(_user_data, "user", "username"),
                                    required_text(_user_data, "user", "provider"),
                                    required_text(_user_data, "user", "domain"));
  _set_account_and_target();
  _set_vexo_settings();
  _load_configuration();
  _set_user_name();
  _refuse_before_checkout();
  _get_credentials();
}

void Command::_set_account_and_target() {
  if (!_account && _account_id && !_account_id->empty()) {
    _account = get_account(_vault(), *_account_id);
    if (_target_id.is_null() || _target_id == "") {
      if (!_account->is_object() || !_account->contains("target")) {
        throw Failure("account record has no \"target\"");
      }
      _target_id = _account->at("target");
    }
  }
  if (_target.is_null() && json_truthy(_target_id)) _target = get_target(_vault(), _target_id);
  if (_target.is_null()) throw Failure("no target to open: the link and the account name none");

  _one_click_name = _target.is_object() && _target.contains("one_click_name")
                        ? _target.at("one_click_name")
                        : Json();
  if (json_truthy(_one_click_name)) {
    _target_name = id_text(_one_click_name);
  } else {
    _target_name = required_text(_target, "target", "name");
  }

  _target_type = required_text(_target, "target", "target_type");
  if (_target_type == "windows") {
    protocol = "rdp";
  } else if (_target_type == "linux" || _target_type == "macos" || _target_type == "solaris" ||
             _target_type == "cisco") {
    protocol = "ssh";
  } else if (_target_type == "software") {
    protocol = "ahk";
  } else {
    protocol.reset();
  }
}

void Command::_set_vexo_settings() {
  GatewaySettings settings = get_vexo_settings(_vault(), protocol, _target_use_brelt());
  _explicit_localhost = std::move(settings.explicit_localhost);
  _through_gateway = std::move(settings.through_gateway);
  _gateway_auth_enabled = std::move(settings.gateway_auth_enabled);
  _send_gateway_token = std::move(settings.send_gateway_token);
}

CheckedOutCredentials Command::_check_out() {
  CheckedOutCredentials creds =
      get_credentials(_vault(), _account ? &*_account : nullptr, _target, _agent_token);
  // get_credentials has read "permitted_checkout_types" already.
  if (_target.at("permitted_checkout_types") == "exclusive only") _holds_exclusive_checkout = true;
  return creds;
}

void Command::_get_credentials() {
  if (_delivers_credential()) {
    CheckedOutCredentials creds = _check_out();
    _password = std::move(creds.password);
    _priv_key = std::move(creds.priv_key);
  }
  auto preferred = _get_preferred_ssh_credential();
  if (preferred == "password" && _exists(_password)) {
    _ssh_login_credential = "password";
  } else if (preferred == "private key" && _exists(_priv_key)) {
    _ssh_login_credential = "private key";
  } else if (_exists(_priv_key)) {
    _ssh_login_credential = "private key";
  } else if (_exists(_password)) {
    _ssh_login_credential = "password";
  } else {
    _ssh_login_credential.reset();
  }
}

std::optional<std::string> Command::_get_preferred_ssh_credential() const {
  const IniConfig* config = _configuration();
  if (!config || !config->has_section("SSH CLIENT")) return std::nullopt;
  std::string value = config->get("SSH CLIENT", "Preferred login credential", "private key");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
    return c == '-' || c == '_' ? ' ' : static_cast<char>(std::tolower(c));
  });
  if (value == "priv key" || value == "ssh key" || value == "ssh priv key" ||
      value == "ssh private key") {
    return "private key";
  }
  if (value == "pass" || value == "passw" || value == "passwd") return "password";
  return value;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Command::_get_target_host_key()
    const {
  if (!_target.is_object() || !_target.contains("target_data")) return {};
  const Json& data = _target.at("target_data");
  if (!data.is_object()) return {};
  const char* field = nullptr;
  if (json_truthy(_one_click_name) && data.contains("one_click_host_key")) {
    field = "one_click_host_key";
  } else if (data.contains("host_key")) {
    field = "host_key";
  } else {
    return {};
  }
  const Json& pair = data.at(field);
  if (!pair.is_array() || pair.size() != 2) {
    throw Failure("the target's host key is not a pair of texts");
  }
  return {host_key_text(pair.at(0)), host_key_text(pair.at(1))};
}

bool Command::change_login_credential() {
  if (protocol != "ssh") return false;
  if (_ssh_login_credential == "password" && _exists(_priv_key)) {
    _ssh_login_credential = "private key";
    return true;
  }
  if (_ssh_login_credential == "private key" && _exists(_password)) {
    _ssh_login_credential = "password";
    return true;
  }
  return false;
}

void Command::build() {
  _shell_command_env.clear();
  if (protocol == "ssh") {
    _build_ssh();
  } else if (protocol == "rdp") {
    _build_rdp();
  } else if (protocol == "ahk") {
    _build_ahk();
  }
}

int Command::exec() { throw NotImplemented(); }

void Command::finish() {
  if (!_transparent_credential || !_account_id || _account_id->empty()) return;
  if (!_target.is_object() || !_target.contains("permitted_checkout_types")) {
    throw Failure("target record has no \"permitted_checkout_types\"");
  }
  if (_target.at("permitted_checkout_types") == "exclusive only") {
    // A check-in that fails is shown and not repeated; one that a
    // termination signal cut short is sent again by release().
    if (auto failure = checkin(_vault(), *_account_id)) show_error_message("Error", *failure);
    _holds_exclusive_checkout = false;
  }
}

void Command::release() noexcept {
  if (!_holds_exclusive_checkout || !_account_id) return;
  _holds_exclusive_checkout = false;
  // A launch that failed must not lock the account for everyone: the vault
  // gets the one check-in that a finished run sends. Nothing may escape a
  // clean-up that runs while the run unwinds.
  try {
    if (auto failure = checkin(_vault(), *_account_id)) show_error_message("Error", *failure);
  } catch (const std::exception&) {
  } catch (const FatalError&) {
  } catch (const Terminated&) {
  }
}

void Command::_set_user_name() { throw NotImplemented(); }
void Command::_build_ssh() { throw NotImplemented(); }
void Command::_build_rdp() { throw NotImplemented(); }
void Command::_build_ahk() { throw NotImplemented(); }

}  // namespace gatehop
