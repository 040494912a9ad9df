#include "vault/api.h"

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/link_values.h"
#include "base/text.h"
#include "vault/answer_limits.h"
#include "vault/record_fields.h"
#include "vault/records.h"
#include "vault/secret_json.h"

namespace gatehop {
HttpHeaders get_request_headers(std::string_view token, std::string_view agent_auth) {
  return {{"Authorization", WipingString("Bearer ").append(token)},
          {"Agent-auth", WipingString(agent_auth)}};
}

std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::string path_id_text(const Json& id, const std::string& what) {
  if (!id.is_string() && !id.is_number_integer()) {
    throw Failure(what + " is neither a text nor an integer");
  }
  std::string text = id_text(id);
  if (!is_plain_id(text)) throw Failure(what + " is not a plain id");
  return text;
}

HttpRequest vault_http_request(const VaultEndpoint& vault, HttpMethod method,
                               const std::string& path, const std::optional<std::string>& body,
                               std::string_view agent_auth) {
  return HttpRequest{method, vault.keystow_url + path, get_request_headers(vault.token, agent_auth),
                     body, vault.need_cert_verification};
}

namespace {

// The body of a 200 answer to the request; the vault's refusal or a failed
// request as the error `what` names.
Secret vault_answer(const VaultEndpoint& vault, HttpMethod method, const std::string& path,
                    const std::optional<std::string>& body, std::string_view agent_auth,
                    const std::string& what) {
  HttpRequest request = vault_http_request(vault, method, path, body, agent_auth);
  HttpResponse response;
  try {
    response = vault.http.send(request);
  } catch (const HttpError& e) {
    throw FatalError{what + " failed, exception: " + e.what()};
  }
  // A checkout's body holds the password in the clear.
  Secret body_text(std::move(response.body));
  if (response.status != 200) {
    throw VaultStatusError{{what + " failed, status_code: " + std::to_string(response.status) +
                            ", error: " + quoted_body(body_text.text())},
                           response.status};
  }
  return body_text;
}

template <typename JsonType, typename Parse>
JsonType parsed(const Secret& body, const std::string& what, Parse parse) {
  try {
    return parse(body.text());
  } catch (const std::exception& e) {
    throw FatalError{what + " failed, exception: " + e.what()};
  }
}

}  // namespace

Json vault_request(const VaultEndpoint& vault, HttpMethod method, const std::string& path,
                   const std::optional<std::string>& body, std::string_view agent_auth,
                   const std::string& what) {
  return parsed<Json>(vault_answer(vault, method, path, body, agent_auth, what), what,
                      parse_vault_json);
}

namespace {

constexpr char kWhoamiPath[] = "/api/whoami";

std::string account_path(const std::string& account_id) {
  return "/api/accounts/" + path_id_text(account_id, "the account id") +
         "?_expand_target=false&_expand_effective_acl=false";
}

std::string account_body() { return Json{{"_expand_effective_acl", false}}.dump(); }

std::string target_path(const Json& target_id) {
  return "/api/targets/" + path_id_text(target_id, "the target id");
}

}  // namespace

UserRecord get_user_data(const VaultEndpoint& vault) {
  return UserRecord(vault_request(vault, HttpMethod::get, kWhoamiPath, std::nullopt, "null", "get user data"));
}

AccountRecord get_account(const VaultEndpoint& vault, const std::string& account_id) {
  return AccountRecord(vault_request(vault, HttpMethod::get, account_path(account_id),
                                     account_body(), "null", "get account"));
}

TargetRecord get_target(const VaultEndpoint& vault, const Json& target_id) {
  return TargetRecord(vault_request(vault, HttpMethod::get, target_path(target_id), std::nullopt,
                                    "null", "get target"));
}

void prefetch_reads(const VaultEndpoint& vault, const std::optional<std::string>& account_id,
                    const Json& target_id) {
  const bool account = account_id && !account_id->empty();
  const bool target = json_truthy(target_id);
  if (!account && !target) return;
  std::vector<HttpRequest> reads;
  reads.push_back(vault_http_request(vault, HttpMethod::get, kWhoamiPath, std::nullopt, "null"));
  try {
    if (account) {
      reads.push_back(
          vault_http_request(vault, HttpMethod::get, account_path(*account_id), account_body(), "null"));
    }
  } catch (const Failure&) {
    // A refused id fails its own call, in its turn.
  }
  try {
    if (target) {
      reads.push_back(vault_http_request(vault, HttpMethod::get, target_path(target_id), std::nullopt,
                                         "null"));
    }
  } catch (const Failure&) {
  }
  reads.push_back(vault_http_request(vault, HttpMethod::get, kVexoSettingsPath, std::nullopt, "null"));
  vault.http.prefetch(reads);
}

std::string checkout_request_body(const AccountRecord* account, const TargetRecord& target) {
  if (!account) throw Failure("checkout needs an account, and the link names none");
  Json body = {{"account", account->id()}};
  if (target.exclusive_checkout()) body["exclusive_duration"] = target.max_exclusive_duration();
  return body.dump();
}

CheckedOutCredentials check_out_credentials(const VaultEndpoint& vault,
                                            const AccountRecord* account,
                                            const TargetRecord& target,
                                            std::string_view agent_auth) {
  return send_checkout(vault, checkout_request_body(account, target), agent_auth);
}

CheckedOutCredentials send_checkout(const VaultEndpoint& vault, const std::string& body,
                                    std::string_view agent_auth) {
  // The password's every copy, the parser's included, is wiped when freed.
  SecretJson answer = parsed<SecretJson>(
      vault_answer(vault, HttpMethod::post, "/api/jobs/LoginCheckoutCredentials", body, agent_auth,
                   "checkout"),
      "checkout", parse_secret_json);
  if (!answer.is_object() || !answer.contains("result") || !answer.at("result").is_object()) {
    throw FatalError{"checkout failed, exception: the answer has no \"result\" object"};
  }
  CheckedOutCredentials creds;
  for (const auto& [type, value] : answer.at("result").items()) {
    Secret text = value.is_string()
                      ? Secret(std::string_view(value.get_ref<const WipingString&>()))
                      : Secret(std::string_view(value.dump()));
    (type == "password" ? creds.password : creds.priv_key) = std::move(text);
  }
  return creds;
}

tl::expected<void, CheckinFailure> checkin(const VaultEndpoint& vault,
                                           const std::string& account_id) {
  Json body = {{"account", account_id}};
  HttpRequest request{HttpMethod::post, vault.keystow_url + "/api/jobs/CheckinCredentials",
                      get_request_headers(vault.token),
                      body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      vault.need_cert_verification};
  try {
    HttpResponse response = vault.http.send(request);
    if (response.status != 200) {
      return tl::unexpected(CheckinFailure{
          "checkin failed, status_code: " + std::to_string(response.status) +
              ", error: " + quoted_body(response.body),
          response.status >= 400 && response.status < 500});
    }
  } catch (const HttpError& e) {
    return tl::unexpected(CheckinFailure{std::string("checkin failed, exception: ") + e.what()});
  }
  return {};
}

}  // namespace gatehop
