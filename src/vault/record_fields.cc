/*
 * Reads fields of vault records by name: the strict readers throw through required_field, the
 * lenient ones go through optional_field and its fallback.
 */
#include "vault/record_fields.h"

#include "base/failure.h"

namespace gatehop {

// The reference points into `record`, so it lasts only as long as the record does.
const Json& required_field(const Json& record, const char* record_name, const char* field) {
  if (!record.is_object() || !record.contains(field)) {
    throw Failure(std::string(record_name) + " record has no \"" + field + "\"");
  }
  return record.at(field);
}

std::string required_text(const Json& record, const char* record_name, const char* field) {
  const Json& value = required_field(record, record_name, field);
  if (!value.is_string()) {
    throw Failure(std::string(record_name) + " record's \"" + field + "\" is not a text");
  }
  return value.get<std::string>();
}

Json optional_field(const Json& record, const char* field, Json fallback) {
  // A field that is there but null comes back as null, not as the fallback.
  return record.is_object() && record.contains(field) ? record.at(field) : fallback;
}

bool flag_field(const Json& record, const char* field) {
  return json_truthy(optional_field(record, field, false));
}

bool exclusive_checkout(const Json& target) {
  return required_field(target, "target", "permitted_checkout_types") == "exclusive only";
}

}  // namespace gatehop
