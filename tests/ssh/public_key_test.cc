#include "ssh/public_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/ssh_test_key.h"

namespace gatehop {
namespace {

// Throwaway keys made for this test with ssh-keygen; the public lines are
// what `ssh-keygen -y` prints for them, comment left out.
const std::string& kEd25519 = fakes::kEd25519Key;
const std::string& kEd25519Public = fakes::kEd25519PublicLine;
// With the passphrase "pass": its public half is readable all the same.
const std::string kEcdsaWithPassphrase =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABC7y6WhNl\n"
    "7VwJGyVGbloL3rAAAAEAAAAAEAAABoAAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlz\n"
    "dHAyNTYAAABBBDo8k6FkLbF6Cbb65nBiKhpxCMyJ0JPSxq36fFAn0kQjHKqMIKstb0mzpe\n"
    "AmzjadcMADGImgKrCqUNGWSZleKhAAAACgESjdak5J2SiWduV0QYyZMzLO1UD0UkCU6xoj\n"
    "h0DzhXgMc/tCJiynqXaOBo5dZPDyIqDuopD5qvyIxmLCuVlX9mFSuEWwSX7TjasyJDUIf3\n"
    "z50jPBg/z9NYAbIMJq9+lKT7oET9S6hQ0yQdvPo4s6Sv4iLWtXaPsDCBGKdX6WEAo2Ps5/\n"
    "Z9EaF/qq5ICCWvRICqVyWGeC5gx2wiae3C9x1Q==\n"
    "-----END OPENSSH PRIVATE KEY-----";
const std::string kEcdsaPublic =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBDo8k6FkLbF6Cbb65nB"
    "iKhpxCMyJ0JPSxq36fFAn0kQjHKqMIKstb0mzpeAmzjadcMADGImgKrCqUNGWSZleKhA=";

TEST(OpensshPublicKeyTest, ReadsThePublicHalfAndRefusesAnythingElse) {
  const std::string header = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string footer = "\n-----END OPENSSH PRIVATE KEY-----\n";
  struct {
    std::string what;
    std::string key;
    std::optional<std::string> public_line;
  } cases[] = {
      {"ed25519", kEd25519, kEd25519Public},
      {"ecdsa with a passphrase, no final line end", kEcdsaWithPassphrase, kEcdsaPublic},
      {"CR LF line ends", [] {
         std::string crlf;
         for (char c : kEd25519) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), kEd25519Public},
      {"no key at all", "benchmark stand-in key material\n", std::nullopt},
      {"a PEM key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n",
       std::nullopt},
      {"not base64", header + "!!!!" + footer, std::nullopt},
      {"another magic", header + "b3BlbnNzaC1rZXktdjI=" + footer, std::nullopt},
      // The magic, then a cipher name whose length runs past the end.
      {"truncated", header + "b3BlbnNzaC1rZXktdjEA/////w==" + footer, std::nullopt},
      {"footer before header", footer + header, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(openssh_public_key(c.key), c.public_line);
  }
}

TEST(PemPrivateKeyTest, KnowsTheHeaders) {
  EXPECT_TRUE(is_pem_private_key("-----BEGIN RSA PRIVATE KEY-----\nx"));
  EXPECT_TRUE(is_pem_private_key("-----BEGIN PRIVATE KEY-----\nx"));
  EXPECT_TRUE(is_pem_private_key("-----BEGIN EC PRIVATE KEY-----\nx"));
  EXPECT_FALSE(is_pem_private_key(kEd25519));
  EXPECT_FALSE(is_pem_private_key("KEY"));
}

}  // namespace
}  // namespace gatehop
