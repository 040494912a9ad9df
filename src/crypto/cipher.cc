#include "crypto/cipher.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace gatehop {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string apply_keystream(std::string_view key, std::string_view nonce, std::string_view data) {
  if (key.size() != kCipherKeySize) throw std::invalid_argument("cipher key must be 16 bytes");
  if (nonce.size() != kCipherNonceSize) throw std::invalid_argument("cipher nonce must be 12 bytes");

  // GCM encrypts the first plaintext block with counter value 2 (1 is kept
  // for the tag), so plain CTR from nonce||00000002 gives the same bytes.
  std::array<unsigned char, 16> counter{};
  std::copy(nonce.begin(), nonce.end(), counter.begin());
  counter[15] = 2;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context could not be created");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), counter.data()) != 1) {
    throw std::runtime_error("cipher could not be initialised");
  }
  std::string out(data.size(), '\0');
  int written = 0;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    throw std::runtime_error("cipher failed");
  }
  int tail = 0;
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace gatehop
