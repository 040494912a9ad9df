#include "ssh/public_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace gatehop {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// Reads the SSH wire format's length-prefixed strings (RFC 4251).
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::uint32_t> uint32() {
    if (data_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return value;
  }

  std::optional<std::string_view> string() {
    auto size = uint32();
    if (!size || *size > data_.size()) return std::nullopt;
    std::string_view out = data_.substr(0, *size);
    data_.remove_prefix(*size);
    return out;
  }

  bool skip(std::string_view prefix) {
    if (!data_.starts_with(prefix)) return false;
    data_.remove_prefix(prefix.size());
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace

// The file format is OpenSSH's own (PROTOCOL.key); no library the launcher
// uses reads it, and the public half needs four fields of it.
std::optional<std::string> openssh_public_key(std::string_view private_key) {
  auto begin = private_key.find(kBegin);
  auto end = private_key.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  std::string base64;
  base64.reserve(private_key.size());  // never reallocated: no unwiped copy
  for (char c : private_key.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
  }
  if (base64.empty() || base64.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> decoded(base64.size() / 4 * 3);
  int size = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                             static_cast<int>(base64.size()));
  // Only the leading public fields are read; the decoded private part is
  // wiped below whatever happens.
  std::optional<std::string> line;
  if (size > 0) {
    WireReader reader(std::string_view(reinterpret_cast<const char*>(decoded.data()),
                                       static_cast<std::size_t>(size)));
    std::optional<std::string_view> cipher, kdf, kdf_options, blob;
    std::optional<std::uint32_t> keys;
    if (reader.skip(kMagic) && (cipher = reader.string()) && (kdf = reader.string()) &&
        (kdf_options = reader.string()) && (keys = reader.uint32()) && *keys >= 1 &&
        (blob = reader.string())) {
      auto type = WireReader(*blob).string();
      if (type && !type->empty() &&
          type->find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos) {
        std::string encoded(4 * ((blob->size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(blob->data()),
                                static_cast<int>(blob->size()));
        encoded.resize(static_cast<std::size_t>(n));
        line = std::string(*type) + " " + encoded;
      }
    }
  }
  OPENSSL_cleanse(decoded.data(), decoded.size());
  OPENSSL_cleanse(base64.data(), base64.size());
  return line;
}

bool is_pem_private_key(std::string_view text) {
  for (std::string_view header :
       {"-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----",
        "-----BEGIN DSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----"}) {
    if (text.find(header) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace gatehop
