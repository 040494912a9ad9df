// TLS sessions kept from one click to the next, where libcurl can export
// and import them (8.12 and later, built with session export): the next run resumes the session
// instead of a full handshake, which saves a round trip with a TLS 1.2
// server and the certificate check's work with any. The sessions live in
// $XDG_RUNTIME_DIR/vexo/tls-sessions (folder 0700, file 0600), bound to the
// vault's origin, its proxy and its authorities: a run for another vault or
// through another path ignores them. Early data is never turned on.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace gatehop {

struct ConnectionPlan;

// One exported session: libcurl's salted hash of its key and its data.
struct KeptTlsSession {
  std::string shmac;
  std::string data;
  long long valid_until = 0;  // seconds since the epoch, 0: not said
};

// The binding of kept sessions: what must match for a run to use them.
std::string tls_session_binding(const ConnectionPlan& plan);

// The store's file text, and back. parse returns only the sessions of
// `binding` that are still valid at `now`, none for a malformed text.
std::string format_tls_sessions(const std::string& binding,
                                const std::vector<KeptTlsSession>& sessions);
std::vector<KeptTlsSession> parse_tls_sessions(const std::string& text, const std::string& binding,
                                               long long now);

// Gives `handle` the run's session cache (shared by its handles) and, on
// the first call of the run, the sessions an earlier run kept. Does nothing
// where libcurl cannot export and import sessions.
void use_kept_tls_sessions(CURL* handle, const ConnectionPlan& plan);

// Keeps the sessions of the run's cache for the next run; once per run,
// after the first answer over TLS.
void keep_tls_sessions(CURL* handle);

}  // namespace gatehop
