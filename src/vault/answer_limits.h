// Bounds on what the launcher takes from a vault answer. Any server a link
// names can answer, so its bodies are outside input: their size, their JSON
// nesting and how much of them is quoted back to the user are all limited.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gatehop {

// Larger answers are abandoned while they arrive.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Deeper JSON is refused before it is built: the JSON library recurses on
// it when printing and comparing, and deep enough input overflows the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;
// How much of a vault's body an error message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 2000;

// The JSON in `body`. Throws std::runtime_error for a body over the size
// limit, nested deeper than the depth limit, or not JSON (the reader's text,
// without the snippet of the body that it quotes).
nlohmann::ordered_json parse_vault_json(std::string_view body);

// `body` as an error message quotes it: cut at a UTF-8 character boundary
// after about kMaxQuotedBytes, followed by "…", when it is longer.
std::string quoted_body(std::string_view body);

}  // namespace gatehop
