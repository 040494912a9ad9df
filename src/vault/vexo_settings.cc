#include "vault/vexo_settings.h"

#include <algorithm>
#include <iostream>

#include "base/fatal_error.h"
#include "base/link_values.h"
#include "vault/record_fields.h"

namespace gatehop {
namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

tl::expected<GatewaySettings, std::string> interpret_vexo_settings(
    const Json& record, const std::optional<Protocol>& protocol, const Json& target_use_brelt,
    std::ostream& out) {
  if (!record.is_object()) return tl::unexpected(std::string("the settings are not a JSON object"));
  GatewaySettings result;
  result.explicit_localhost = optional_field(record, "VEXO_EXPLICIT_LOCALHOST", false);

  Json use = optional_field(record, "USE_BRELT", "no");
  if (use.is_boolean()) use = use.get<bool>() ? "yes" : "no";
  if (!use.is_string()) return tl::unexpected(std::string("USE_BRELT must be a boolean or a text"));
  if (all_digits(use.get<std::string>())) {
    const auto& digits = use.get_ref<const std::string&>();
    use = digits.find_first_not_of('0') != std::string::npos ? "yes" : "no";
  }
  if (use == "on target" && target_use_brelt != "default") {
    // A bare trace line, kept: support reads it in users' console output to
    // tell that the target's own setting decided the gateway.
    out << "ON TARGET" << std::endl;
    use = target_use_brelt;
  }
  if (use != "yes") return result;

  bool rdp = protocol == Protocol::rdp;
  result.through_gateway = optional_field(record, rdp ? "RDP_THROUGH_GATEWAY" : "SSH_THROUGH_GATEWAY",
                                    nullptr);
  // The address goes into the clients' options and login destinations: only
  // a host with an optional port may, refused here, before any checkout.
  if (json_truthy(result.through_gateway) &&
      !(result.through_gateway.is_string() &&
        is_host_and_port(result.through_gateway.get_ref<const std::string&>()))) {
    return tl::unexpected(
        std::string("the gateway address is not a host name with an optional port"));
  }
  result.gateway_auth_enabled =
      optional_field(record, rdp ? "RDP_GATEWAY_AUTH_ENABLED" : "SSH_GATEWAY_AUTH_ENABLED", false);
  result.send_gateway_token = optional_field(record, "USE_TOKEN", false);
  return result;
}

GatewaySettings get_gateway_settings(const VaultEndpoint& vault,
                                  const std::optional<Protocol>& protocol,
                                  const Json& target_use_brelt) {
  Json record =
      vault_request(vault, HttpMethod::get, kVexoSettingsPath, std::nullopt, "null", "get brelt settings");
  auto settings = interpret_vexo_settings(record, protocol, target_use_brelt, std::cout);
  if (!settings) throw FatalError{"get brelt settings failed, exception: " + settings.error()};
  return std::move(*settings);
}

}  // namespace gatehop
