#include "vault/agent_token.h"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>

#include "crypto/cipher.h"

namespace gatehop {

std::string format_token_time(double seconds) {
  char buf[400];  // room for any double in positional notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string text(buf, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string build_agent_token(const std::string& username, const std::string& provider,
                              const std::string& domain, double now,
                              const DeploymentSettings& keys) {
  std::string message = "un:" + username + " iss:" + provider + " dom:" + domain +
                        " ua:vexo rt:" + format_token_time(now) + " ";
  std::string sealed = apply_keystream(keys.agent_secret, keys.agent_nonce, message);
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(keys.agent_identifier) + hex_encode(sealed);
}

std::string create_agent_token(const std::string& username, const std::string& provider,
                               const std::string& domain) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(now).count();
  return build_agent_token(username, provider, domain, seconds, deployment_settings());
}

}  // namespace gatehop
