// Reading the fields of the vault's records (JSON objects), the one way every
// caller reads them.
#pragma once

#include <string>

#include "vault/api.h"

namespace gatehop {

// The field, or Failure "{record} record has no "{field}"" when the record
// is not an object or lacks it.
const Json& required_field(const Json& record, const char* record_name, const char* field);

// The text of a field that must be a text, or Failure naming it.
std::string required_text(const Json& record, const char* record_name, const char* field);

// The field, or `fallback` when the record is not an object or lacks it.
Json optional_field(const Json& record, const char* field, Json fallback);

// Whether a flag field is there and counts as true (json_truthy).
bool flag_field(const Json& record, const char* field);

// Whether the target's accounts are checked out for one user at a time
// ("exclusive only"); Failure when the target does not say.
bool exclusive_checkout(const Json& target);

}  // namespace gatehop
