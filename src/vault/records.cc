#include "vault/records.h"

#include "base/failure.h"
#include "vault/record_fields.h"

namespace gatehop {
namespace {

std::optional<std::string> host_key_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Failure("the target's host key is not a pair of texts");
  return value.get<std::string>();
}

}  // namespace

std::string UserRecord::username() const { return required_text(json_, "user", "username"); }
std::string UserRecord::provider() const { return required_text(json_, "user", "provider"); }
std::string UserRecord::domain() const { return required_text(json_, "user", "domain"); }
std::string UserRecord::upn() const { return required_text(json_, "user", "upn"); }

const Json& AccountRecord::id() const { return required_field(json_, "account", "id"); }
std::string AccountRecord::name() const { return required_text(json_, "account", "name"); }
const Json& AccountRecord::target() const { return required_field(json_, "account", "target"); }

bool TargetRecord::has_one_click_name() const {
  return json_truthy(optional_field(json_, "one_click_name", nullptr));
}

std::string TargetRecord::login_name() const {
  if (has_one_click_name()) return id_text(json_.at("one_click_name"));
  return name();
}

std::string TargetRecord::name() const { return required_text(json_, "target", "name"); }

std::string TargetRecord::target_type() const {
  return required_text(json_, "target", "target_type");
}

std::optional<Protocol> TargetRecord::protocol() const {
  const std::string type = target_type();
  if (type == "windows") return Protocol::rdp;
  if (type == "linux" || type == "macos" || type == "solaris" || type == "cisco") {
    return Protocol::ssh;
  }
  if (type == "software") return Protocol::ahk;
  return std::nullopt;
}

Json TargetRecord::use_brelt() const { return optional_field(json_, "use_brelt", "default"); }

bool TargetRecord::exclusive_checkout() const { return gatehop::exclusive_checkout(json_); }

const Json& TargetRecord::max_exclusive_duration() const {
  return required_field(json_, "target", "max_exclusive_duration");
}

bool TargetRecord::network_level_authentication() const {
  return flag_field(json_, "rdp_network_level_authentication_enabled");
}

HostKeyFields TargetRecord::host_key() const {
  if (!json_.is_object() || !json_.contains("target_data")) return {};
  const Json& data = json_.at("target_data");
  if (!data.is_object()) return {};
  const char* field = nullptr;
  if (has_one_click_name() && data.contains("one_click_host_key")) {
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

}  // namespace gatehop
