// The vault's launcher settings: whether and how a connection goes through
// the session gateway.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "base/protocol.h"
#include "vault/api.h"

namespace gatehop {

// Each value as the vault sent it; tested with json_truthy where used.
struct GatewaySettings {
  Json explicit_localhost = false;
  Json through_gateway;  // null when absent
  Json gateway_auth_enabled = false;
  Json send_gateway_token = false;
};

// The gateway settings of a settings record. Prints "ON TARGET" on `out` when
// the target decides. What is wrong instead for a record that is not an
// object, a "USE_BRELT" that is neither a boolean nor a text, or a gateway
// address in use that is not a host with an optional port (is_host_and_port).
tl::expected<GatewaySettings, std::string> interpret_vexo_settings(
    const Json& record, const std::optional<Protocol>& protocol, const Json& target_use_brelt,
    std::ostream& out);

// Fetches /api/vexo_settings and interprets it; every failure is fatal.
GatewaySettings get_gateway_settings(const VaultEndpoint& vault,
                                  const std::optional<Protocol>& protocol,
                                  const Json& target_use_brelt);

}  // namespace gatehop
