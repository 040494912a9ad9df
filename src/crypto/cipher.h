// The launcher cipher: AES-128 used as a keystream (GCM's counter mode without
// its tag), shared by link decoding and agent tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatehop {

inline constexpr std::size_t kCipherKeySize = 16;
inline constexpr std::size_t kCipherNonceSize = 12;

// Encrypts or decrypts `data` (the same operation): AES-128-CTR whose first
// counter block is the nonce followed by the big-endian 32-bit value 2, which
// is exactly GCM's keystream. Throws std::invalid_argument for a key or nonce
// of the wrong size.
std::string apply_keystream(std::string_view key, std::string_view nonce, std::string_view data);

// Lowercase hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// Upper- or lowercase digits, two per byte; nullopt for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> hex_decode(std::string_view hex);

}  // namespace gatehop
