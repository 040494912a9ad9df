// The launcher's REST calls to the vault.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/fatal_error.h"
#include "base/secret.h"
#include "vault/http_client.h"

namespace gatehop {

// Ordered, so that the entries of a checkout answer are walked in the order
// the vault sent them.
using Json = nlohmann::ordered_json;

// Where and as whom the calls of a run are made.
struct VaultEndpoint {
  HttpClient& http;
  std::string keystow_url;
  std::string_view token;  // the run's access token, not a copy of it
  bool need_cert_verification = true;
};

// The fatal error of a call that the vault answered with a status other than
// 200: a 4xx answer to the checkout says that no checkout was made.
struct VaultStatusError : FatalError {
  long status = 0;
};

struct CheckedOutCredentials {
  std::optional<Secret> password;
  std::optional<Secret> priv_key;
};

HttpHeaders get_request_headers(std::string_view token, std::string_view agent_auth = "null");

// An id as it goes into a path: a text letter for letter, a number in decimal.
std::string id_text(const Json& id);

// True when a JSON value counts as true where a flag is tested: true, a
// non-zero number, a non-empty text, array or object.
bool json_truthy(const Json& value);

// The records (records.h), read by these calls.
class UserRecord;
class AccountRecord;
class TargetRecord;

// The first three end the run with a fatal error (FatalError) on any failure.
UserRecord get_user_data(const VaultEndpoint& vault);
AccountRecord get_account(const VaultEndpoint& vault, const std::string& account_id);
TargetRecord get_target(const VaultEndpoint& vault, const Json& target_id);
// The checkout's request body. `account` may be null (no account record):
// that raises Failure, as does a record without the fields the body needs.
std::string checkout_request_body(const AccountRecord* account, const TargetRecord& target);
// Sends the checkout with a body from checkout_request_body.
CheckedOutCredentials send_checkout(const VaultEndpoint& vault, const std::string& body,
                                    std::string_view agent_auth);
// Both of the above: Failure before any request when the body cannot be made.
CheckedOutCredentials check_out_credentials(const VaultEndpoint& vault,
                                            const AccountRecord* account,
                                            const TargetRecord& target,
                                            std::string_view agent_auth);
// A check-in the vault did not take.
struct CheckinFailure {
  std::string text;  // "checkin failed, ...", for the caller to show before the run goes on
  // A clear refusal (a 4xx answer), which asking again would not change,
  // rather than a failure worth another try.
  bool refused = false;
};

// Checks the account in: a value when the vault took it, else the failure.
tl::expected<void, CheckinFailure> checkin(const VaultEndpoint& vault,
                                           const std::string& account_id);

// The reads a run makes before its checkout that need the link alone: who
// am I; the account when `account_id` is not empty; the target when
// `target_id` (the link's) counts as true; the settings. Asked of the HTTP
// client ahead (HttpClient::prefetch), each request exactly as its call
// above will make it; the calls still run, check and fail in their order.
// Nothing is asked when neither an account nor a target is named (the run
// then stops after who am I), nor for an id that its call would refuse.
void prefetch_reads(const VaultEndpoint& vault, const std::optional<std::string>& account_id,
                    const Json& target_id);

// The path of the settings call (vexo_settings.h).
inline constexpr char kVexoSettingsPath[] = "/api/vexo_settings";

// The request vault_request sends.
HttpRequest vault_http_request(const VaultEndpoint& vault, HttpMethod method,
                               const std::string& path, const std::optional<std::string>& body,
                               std::string_view agent_auth);

// Sends a request: the parsed answer on status 200; otherwise the fatal error
// "{what} failed, status_code: {status}, error: {body}" (a VaultStatusError;
// the body cut to a
// readable length), or "{what} failed, exception: {description}" when there
// is no answer, or it is too large, too deeply nested or not JSON. Used
// by every call above but the check-in, and by the settings call.
Json vault_request(const VaultEndpoint& vault, HttpMethod method, const std::string& path,
                   const std::optional<std::string>& body, std::string_view agent_auth,
                   const std::string& what);

// An id as it goes into a URL path, refused with a Failure (naming `what`,
// not the id) unless it is a text or an integer and a plain id: a hostile
// record could otherwise steer the request to another endpoint.
std::string path_id_text(const Json& id, const std::string& what);

}  // namespace gatehop
