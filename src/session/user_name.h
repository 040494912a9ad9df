// The login name that the client presents.
#pragma once

#include <optional>
#include <string>

#include "base/protocol.h"
#include "base/secret.h"
#include "vault/records.h"

namespace gatehop {

struct UserNameInputs {
  const AccountRecord* account = nullptr;  // null for a target-only login
  std::optional<Protocol> protocol;
  const TargetRecord* target = nullptr;
  const UserRecord* user = nullptr;
  bool explicit_localhost = false;
  bool send_gateway_token = false;
  std::string_view access_token;  // the run's token, not a copy
};

// The account name, with the RDP domain, local-account marker and gateway
// token forms; for a target-only login a name from the user record. A
// Secret, as the gateway token form carries the run's access token. Throws
// Failure when a record lacks a field it needs.
Secret compose_user_name(const UserNameInputs& in);

}  // namespace gatehop
