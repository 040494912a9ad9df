#include "session/link.h"

#include <algorithm>
#include <map>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/link_values.h"
#include "base/text.h"
#include "config/deployment_settings.h"
#include "config/vault_origins.h"
#include "crypto/cipher.h"

namespace gatehop {
namespace {

// The payload: after the first marker, up to a second one if there is one.
std::string_view payload_of(std::string_view link) {
  auto first = link.find(kLinkMarker);
  if (first == std::string_view::npos) throw Failure("invalid link: no vexo:// in it");
  auto rest = link.substr(first + kLinkMarker.size());
  return rest.substr(0, rest.find(kLinkMarker));
}

constexpr std::string_view kParameterNames[] = {
    "token",     "keystow_url",           "keystow_port", "account_id",
    "target_id", "transparent_credential", "verify_cert"};

bool is_parameter_name(std::string_view name) {
  return std::find(std::begin(kParameterNames), std::end(kParameterNames), name) !=
         std::end(kParameterNames);
}

// Link values reach HTTP headers and URLs: a control character could end a
// header line and start a smuggled request, so none is accepted inside any
// name or value (the whitespace trimmed off their ends never reaches them).
// The parameters the launcher reads are plain ASCII (a
// token, a URL, ids and flags); a byte above 0x7e in one of them is refused
// as well rather than guessed at. Failures name the parameter, never a value.
void check_item(std::string_view name, std::string_view value) {
  bool known = is_parameter_name(name);
  if (has_control_character(name) || (known && !is_printable_ascii(value))) {
    throw Failure("invalid link: " +
                  (known ? "parameter " + std::string(name) : std::string("a parameter name")) +
                  " holds a control character or a non-ASCII byte");
  }
  if (has_control_character(value)) {
    throw Failure("invalid link: a parameter value holds a control character");
  }
}

std::map<std::string, WipingString> parse_items(std::string_view text) {
  std::map<std::string, WipingString> items;
  while (!text.empty()) {
    auto end = text.find(kArgumentSeparator);
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos) {
      throw Failure("invalid link: a parameter is not of the form name=value");
    }
    auto name = trim_whitespace(item.substr(0, eq));
    auto value = trim_whitespace(item.substr(eq + 1));
    check_item(name, value);
    items[std::string(name)] = WipingString(value);
  }
  return items;
}

// verify_cert is a decimal integer, optionally signed; any non-zero value
// (of any length) turns verification on.
bool verify_flag(const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) throw Failure("invalid link: verify_cert is not an integer");
  bool non_zero = false;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Failure("invalid link: verify_cert is not an integer");
    non_zero |= c != '0';
  }
  return non_zero;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
         });
}

// "https://" in front of a URL that does not begin with "http"; schemes are
// case-insensitive, so "HTTP://" is a scheme too, written in lower case.
std::string with_scheme(const std::string& url) {
  if (!starts_with_ignoring_case(url, "http")) return "https://" + url;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(url, scheme)) {
      return std::string(scheme) + url.substr(scheme.size());
    }
  }
  return url;
}

}  // namespace

// Hand-written because the standard library has no UTF-8 validator and the
// rules wanted (strict RFC 3629) are short.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string decrypt_args(std::string_view payload) {
  if (payload.find(kArgumentSeparator) != std::string_view::npos) return std::string(payload);
  auto bytes = hex_decode(payload);
  if (!bytes) throw Failure("invalid link: the payload is not hexadecimal");
  std::string text;
  if (!bytes->empty()) {
    const DeploymentSettings& keys = deployment_settings();
    text = apply_keystream(keys.vexo_secret, keys.agent_nonce, *bytes);
  }
  if (!is_valid_utf8(text)) throw Failure("invalid link: the payload does not decrypt to text");
  auto cut = text.find("++");
  if (cut != std::string::npos) text.resize(cut);
  return text;
}

LaunchParams parse_args(std::string_view link) {
  if (link.empty()) throw Failure("invalid link: empty");
  if (link.back() == '/') link.remove_suffix(1);
  // The payload and its items hold the access token in the clear.
  Secret payload(decrypt_args(payload_of(link)));
  const auto items = parse_items(payload.text());

  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = items.find(name);
    if (it == items.end()) return std::nullopt;
    return std::string(it->second);
  };

  LaunchParams params;
  auto token = get("token");
  if (!token || token->empty()) throw FatalError{"token missing"};
  params.token = Secret(std::move(*token));

  auto url = get("keystow_url");
  if (!url || url->empty()) throw FatalError{"keystow url missing"};
  params.keystow_url = with_scheme(*url);

  // The URL is plain text here: with more than one ":" the last one is taken
  // for the start of a port and cut off with everything after it. An IPv6
  // address's own colons, inside its brackets, are not a port's.
  if (auto port = get("keystow_port"); port && !port->empty()) {
    // Anything but a number would let the text after "host:" name another
    // host ("1@evil.example:443").
    if (!is_port_number(*port)) {
      throw Failure("invalid link: keystow_port must be a number from 1 to 65535");
    }
    auto& u = params.keystow_url;
    auto last_colon = u.rfind(':');
    auto bracket = u.rfind(']');
    if (std::count(u.begin(), u.end(), ':') > 1 &&
        (bracket == std::string::npos || last_colon > bracket)) {
      u.resize(last_colon);
    }
    u += ":" + *port;
  }

  params.account_id = get("account_id");
  params.target_id = get("target_id");
  // The ids go into URL paths; an empty one is never used in a path.
  for (auto [name, id] : {std::pair{"account_id", &params.account_id},
                          std::pair{"target_id", &params.target_id}}) {
    if (*id && !(*id)->empty() && !is_plain_id(**id)) {
      throw Failure(std::string("invalid link: ") + name + " is not a plain id");
    }
  }
  if (!params.account_id && !params.target_id) {
    throw FatalError{"At least one of account id or target_id has to be present"};
  }
  params.transparent_credential = get("transparent_credential") == "true";
  if (!params.account_id && params.transparent_credential) {
    throw FatalError{"Target login requires direct authentication"};
  }
  if (auto verify = get("verify_cert")) params.need_cert_verification = verify_flag(*verify);
  if (auto refusal = vault_policy_refusal(params, deployment_settings_if_present())) {
    throw FatalError{*refusal};
  }
  return params;
}

std::optional<std::string> vault_policy_refusal(const LaunchParams& params,
                                                const DeploymentSettings* settings) {
  if (!settings) return std::nullopt;
  if (settings->vault_origins) {
    auto origin = origin_of_url(params.keystow_url);
    if (!origin) {
      return "the vault URL of the link cannot be read as scheme://host:port, and this "
             "installation only accepts the vaults listed in VAULT_ORIGINS";
    }
    const auto& allowed = *settings->vault_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) {
      return "the link names the vault " + origin_text(*origin) +
             ", which is not one of the VAULT_ORIGINS of this installation";
    }
  }
  if (settings->require_cert_verification && !params.need_cert_verification) {
    return "the link turns certificate verification off, which REQUIRE_CERT_VERIFICATION "
           "forbids on this installation";
  }
  // Without TLS there is no certificate to verify, and the tokens would
  // travel in clear.
  if (settings->require_cert_verification) {
    auto origin = origin_of_url(params.keystow_url);
    if (!origin) {
      return "the vault URL of the link cannot be read as https://host:port, and "
             "REQUIRE_CERT_VERIFICATION on this installation accepts only HTTPS vaults";
    }
    if (origin->scheme != "https") {
      return "the link names the plain-HTTP vault " + origin_text(*origin) +
             ", which REQUIRE_CERT_VERIFICATION forbids on this installation";
    }
  }
  return std::nullopt;
}

}  // namespace gatehop
