// The vault's records as a login reads them: who am I, the account, the
// target. Each keeps the JSON the vault sent; a field is read where the
// login first needs it and refused then, with required_field's message, so
// a record that lacks one fails at the very step it always failed at.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/protocol.h"
#include "vault/api.h"

namespace gatehop {

// The "/api/whoami" answer.
class UserRecord {
 public:
  UserRecord() = default;
  explicit UserRecord(Json json) : json_(std::move(json)) {}

  std::string username() const;
  std::string provider() const;
  std::string domain() const;
  std::string upn() const;
  const Json& json() const { return json_; }

 private:
  Json json_;
};

// An account ("/api/accounts/{id}").
class AccountRecord {
 public:
  AccountRecord() = default;
  explicit AccountRecord(Json json) : json_(std::move(json)) {}

  const Json& id() const;
  std::string name() const;
  // The id of the account's target, as the vault sent it.
  const Json& target() const;
  const Json& json() const { return json_; }

 private:
  Json json_;
};

// The target's host key as its record gives it: each half a text or absent.
struct HostKeyFields {
  std::optional<std::string> type;
  std::optional<std::string> key;
};

// A target ("/api/targets/{id}").
class TargetRecord {
 public:
  TargetRecord() = default;
  explicit TargetRecord(Json json) : json_(std::move(json)) {}

  bool is_null() const { return json_.is_null(); }
  // Whether a one-click name stands in for the target's own ("one_click_name"
  // counts as true).
  bool has_one_click_name() const;
  // The name the login connects to: the one-click name, else "name".
  std::string login_name() const;
  // "name" itself, whatever the one-click name says.
  std::string name() const;
  std::string target_type() const;
  // The client a target type opens with: "windows" RDP; "linux", "macos",
  // "solaris" and "cisco" SSH; "software" the "ahk" kind (no client here);
  // nothing for
  // any other type.
  std::optional<Protocol> protocol() const;
  // "use_brelt", "default" when the record has none.
  Json use_brelt() const;
  // Whether its accounts are checked out for one user at a time ("exclusive
  // only"); Failure when the record does not say.
  bool exclusive_checkout() const;
  const Json& max_exclusive_duration() const;
  bool network_level_authentication() const;
  // The host key of "target_data": the one-click key ("one_click_host_key")
  // for a one-click name that has one, else "host_key"; both halves absent
  // when there is none. Failure for a key that is not a pair of texts.
  HostKeyFields host_key() const;
  const Json& json() const { return json_; }

 private:
  Json json_;
};

}  // namespace gatehop
