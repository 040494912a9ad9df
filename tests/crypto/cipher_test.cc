#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

using fakes::read_file;
using fakes::TempDir;

const std::string kKey = "0123456789abcdef";
const std::string kNonce = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 12);

std::string pattern_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  return s;
}

// The openssl command line tool, as an implementation independent of ours:
// CTR mode starting at nonce||00000002.
std::string openssl_ctr(const std::string& key, const std::string& nonce, const std::string& data) {
  TempDir dir;
  auto in = dir.write("in", data);
  auto out = dir.path() / "out";
  std::string command = "openssl enc -aes-128-ctr -nopad -K " + hex_encode(key) + " -iv " +
                        hex_encode(nonce) + "00000002 -in " + in.string() + " -out " +
                        out.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  char buf[256];
  std::string messages;
  while (std::fgets(buf, sizeof buf, pipe)) messages += buf;
  if (pclose(pipe) != 0) throw std::runtime_error("openssl failed: " + messages);
  return read_file(out);
}

TEST(CipherTest, MatchesOpensslCounterModeFromBlockTwo) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(length);
    std::string plain = pattern_bytes(length);
    std::string sealed = apply_keystream(kKey, kNonce, plain);
    EXPECT_EQ(hex_encode(sealed), hex_encode(openssl_ctr(kKey, kNonce, plain)));
  }
}

TEST(CipherTest, SameOperationBothWaysAndKeyDependent) {
  std::string plain = "token=T+keystow_url=vault.example";
  std::string sealed = apply_keystream(kKey, kNonce, plain);
  EXPECT_EQ(sealed.size(), plain.size());
  EXPECT_NE(sealed, plain);
  EXPECT_EQ(apply_keystream(kKey, kNonce, sealed), plain);
  EXPECT_NE(apply_keystream("fedcba9876543210", kNonce, plain), sealed);
}

TEST(CipherTest, RefusesKeyOrNonceOfWrongSize) {
  EXPECT_THROW(apply_keystream("short", kNonce, "x"), std::invalid_argument);
  EXPECT_THROW(apply_keystream(kKey + "x", kNonce, "x"), std::invalid_argument);
  EXPECT_THROW(apply_keystream(kKey, kNonce.substr(0, 11), "x"), std::invalid_argument);
  EXPECT_THROW(apply_keystream(kKey, kNonce + "x", "x"), std::invalid_argument);
}

TEST(HexTest, EncodesLowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(HexTest, Decode) {
  struct {
    std::string hex;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"000fa0ff", std::string("\x00\x0f\xa0\xff", 4)},
      {"000FA0Ff", std::string("\x00\x0f\xa0\xff", 4)},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},   // not a digit
      {"a ", std::nullopt},   // whitespace is not skipped
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_decode(c.hex), c.bytes);
  }
}

TEST(HexTest, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

}  // namespace
}  // namespace gatehop
