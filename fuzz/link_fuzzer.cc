// Fuzzes link decoding: the one argument a web page hands the launcher.
//
// Each input is used twice: as the link itself, and as the parameter text of
// an encrypted link made from it, so that the decrypting path sees meaningful
// plaintext and not just the noise that random hex decrypts to. Beyond "no
// crash, no undefined behaviour", the decoded parameters must keep the
// promises the rest of the launcher relies on.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/link_values.h"
#include "config/deployment_settings.h"
#include "crypto/cipher.h"
#include "fuzz_support.h"
#include "session/link.h"

namespace {

using gatehop::FatalError;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "link fuzzer: broken promise: %s\n", what);
    std::abort();
  }
}

void check_params(const gatehop::LaunchParams& p) {
  check(!p.token.empty(), "a decoded link has a token");
  // Schemes are case-insensitive: "HTTP://" stays a scheme of its own.
  std::string start = p.keystow_url.substr(0, 4);
  for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(start == "http", "the vault URL has a scheme");
  check(p.account_id || p.target_id, "an account or a target is named");
  check(!p.transparent_credential || p.account_id, "a checkout names its account");
  // What goes into headers and URLs is printable ASCII; ids stay in their path.
  check(gatehop::is_printable_ascii(p.token.text()), "the token is printable ASCII");
  check(gatehop::is_printable_ascii(p.keystow_url), "the vault URL is printable ASCII");
  for (const auto& id : {p.account_id, p.target_id}) {
    check(!id || id->empty() || gatehop::is_plain_id(*id), "ids are plain");
  }
}

void decode(std::string_view link) {
  try {
    check_params(gatehop::parse_args(link));
  } catch (const FatalError&) {
  } catch (const gatehop::Failure&) {
  }
}

// The text an encrypted payload must decrypt to: the plaintext up to "++",
// or a Failure when the plaintext is not UTF-8.
void check_round_trip(std::string_view text) {
  const auto& keys = gatehop::deployment_settings();
  std::string sealed = gatehop::apply_keystream(keys.vexo_secret, keys.agent_nonce, text);
  std::string hex = gatehop::hex_encode(sealed);
  check(gatehop::hex_decode(hex) == sealed, "hex decoding undoes hex encoding");

  std::string expected(text.substr(0, text.find("++")));
  bool valid = gatehop::is_valid_utf8(text);
  try {
    std::string decrypted = gatehop::decrypt_args(hex);
    check(valid, "only UTF-8 plaintext is accepted");
    check(decrypted == expected, "decryption gives back the plaintext up to \"++\"");
  } catch (const gatehop::Failure&) {
    check(!valid, "UTF-8 plaintext decrypts");
  }
  decode("vexo://" + hex + "/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("GATEHOP_SETTINGS", GATEHOP_FUZZ_SETTINGS, 1);
  gatehop::fuzz::install_quiet_failures();
  // Loaded once here, so that a missing settings file stops the run at once
  // instead of looking like a finding.
  try {
    gatehop::deployment_settings();
  } catch (const FatalError&) {
    std::fprintf(stderr, "link fuzzer: cannot load %s\n", GATEHOP_FUZZ_SETTINGS);
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decode(input);
  // A "+" in the plaintext would be fine, but hex never holds one, so the
  // encrypted link is always read as encrypted.
  check_round_trip(input);
  return 0;
}
