// How the run's connection reaches the vault: through which proxy, with
// which proxy authentication, trusting which certificate authorities, and
// with the TLS session of an earlier run when libcurl can take it back.
// The libcurl client calls these when it sets up a handle; the decision is
// made once per run and vault origin.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "vault/proxy_choice.h"

namespace gatehop {

struct ConnectionPlan {
  std::string origin;  // the vault's, "scheme://host:port"
  ProxyChoice proxy;
  // CA_FILE's path and its PEM text, checked as the settings file is;
  // nullopt: the system's authorities.
  std::optional<std::string> ca_file;
  std::string ca_pem;
  // The one proxy authentication method sent with the first CONNECT, once a
  // proxy has shown which it takes; 0: probe with proxy_auth_methods.
  unsigned long proxy_auth_at_once = 0;
};

// The plan for `url` from the deployment settings, the launcher's own
// environment and, when those name no proxy, the desktop's settings; made
// on the first call and kept for the run. Throws HttpError when CA_FILE
// cannot be used (a message naming the file and the fix).
const ConnectionPlan& connection_plan(const std::string& url);

// Reads CA_FILE: a regular file that root or the running user owns and
// nobody else can write, holding at least one PEM certificate. The PEM text,
// or (the error) the message of its refusal.
tl::expected<std::string, std::string> read_ca_file(const std::string& path);

// Sets `handle`'s proxy, proxy authentication and trusted authorities for
// `url`, and hands it the TLS sessions kept by an earlier run.
void set_connection_options(CURL* handle, const std::string& url);

// The text of a transfer that failed with `result`; one that failed at or
// because of the proxy names the proxy.
std::string transfer_failure_text(CURL* handle, CURLcode result, const char* error);

// The proxy authentication offered to `proxy`: whatever the proxy asks for,
// but Basic (a password readable on the wire) only over TLS to the proxy.
unsigned long proxy_auth_methods(const std::string& proxy);

// The method to send with the first CONNECT when a call through `proxy`
// failed with `result` after the proxy answered `connect_code` offering
// `offered` (CURLAUTH_* bits), or 0 when the call stands as failed.
// libcurl 8.14 (Debian 13's) to 8.20 reconnects when an https:// proxy
// closes its connection after a 407, but makes no TLS handshake on the new
// connection, so the CONNECT that carries the credentials fails to be sent
// ("SSL_write() error"): no tunnel stood, so nothing reached the vault.
// Sent at once (Basic, or Negotiate with the user's ticket) with the first
// CONNECT of the next attempt, the credentials need no 407 and so no
// reconnection. Digest and NTLM need the proxy's challenge and stay failed.
unsigned long proxy_auth_to_send_at_once(const std::string& proxy, CURLcode result,
                                         long connect_code, unsigned long offered);

// Whether the call that failed on `handle` with `result` is to be made once
// more with proxy_auth_to_send_at_once's method, which the run's later
// handles then use too.
bool send_proxy_auth_at_once(CURL* handle, CURLcode result);

}  // namespace gatehop
