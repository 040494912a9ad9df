// The public half of a private key, for ssh to offer that key alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatehop {

// "{key type} {base64}" of an OpenSSH-format private key ("BEGIN OPENSSH
// PRIVATE KEY"), whose public half is stored in the clear, also in a key
// with a passphrase; nullopt for any other text.
std::optional<std::string> openssh_public_key(std::string_view private_key);

// Whether `text` is a PEM private key (RSA, EC, DSA or PKCS #8), whose public
// half ssh-keygen can tell.
bool is_pem_private_key(std::string_view text);

}  // namespace gatehop
