#include "vault/answer_limits.h"

#include <stdexcept>

#include "vault/secret_json.h"

namespace gatehop {
namespace {

// Counts brackets outside strings. Cheap, and done before the parser builds
// anything, so a deep body costs no memory beyond itself.
bool nested_too_deep(std::string_view body) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <typename JsonType>
JsonType parse_limited(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) {
    throw std::runtime_error("the answer is larger than " + std::to_string(kMaxAnswerBytes) +
                             " bytes");
  }
  if (nested_too_deep(body)) {
    throw std::runtime_error("the answer nests JSON deeper than " +
                             std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return JsonType::parse(body);
  } catch (const typename JsonType::exception& e) {
    std::string text = e.what();
    auto cut = text.find("; last read:");
    if (cut != std::string::npos) text.resize(cut);
    throw std::runtime_error(text);
  }
}

}  // namespace

nlohmann::ordered_json parse_vault_json(std::string_view body) {
  return parse_limited<nlohmann::ordered_json>(body);
}

SecretJson parse_secret_json(std::string_view body) {
  // The JSON library's lexer keeps the raw characters of the tokens it reads
  // in a buffer of its own (for its error messages: a plain std::vector, out
  // of reach of the string type's allocator). It is emptied, not freed, at
  // each value's start, and freed unwiped when the parse ends, holding the
  // password when that was the last value read. Parsed with a blank string
  // after the answer, longer than that buffer can have grown (twice the
  // longest token at most), the buffer holds only blanks when it is freed.
  WipingString wrapped;
  wrapped.reserve(3 * body.size() + 24);
  wrapped.append("[").append(body).append(",\"");
  wrapped.append(2 * body.size() + 16, ' ');
  wrapped.append("\"]");
  if (body.size() <= kMaxAnswerBytes && !nested_too_deep(body)) {
    SecretJson parsed = SecretJson::parse(wrapped, nullptr, /*allow_exceptions=*/false);
    // Two elements exactly: the answer was one JSON value ("1,2" would give
    // three).
    if (parsed.is_array() && parsed.size() == 2) return std::move(parsed[0]);
  }
  // Not one JSON value within the limits: the answer's own message.
  return parse_limited<SecretJson>(body);
}

std::string quoted_body(std::string_view body) {
  if (body.size() <= kMaxQuotedBytes) return std::string(body);
  std::size_t cut = kMaxQuotedBytes;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "…";
}

}  // namespace gatehop
