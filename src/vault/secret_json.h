// The JSON of an answer that holds a secret (the checkout's password or
// key): every string, the objects and arrays, and the parser's own token
// buffer (the lexer builds each string in a string of this type) are wiped
// when they are freed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.h"

namespace gatehop {

template <typename T>
using WipingAllocatorOf = WipingAllocator<T>;

// Ordered as Json is (vault/api.h), so that entries are walked in the
// answer's order.
using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipingString, bool,
                                        std::int64_t, std::uint64_t, double, WipingAllocatorOf>;

// As parse_vault_json (answer_limits.h), into SecretJson.
SecretJson parse_secret_json(std::string_view body);

}  // namespace gatehop
