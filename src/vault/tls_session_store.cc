#include "vault/tls_session_store.h"

#include <openssl/evp.h>

#include <ctime>
#include <sstream>

#include "base/curl_library.h"
#include "base/state_folder.h"
#include "base/text.h"
#include "crypto/cipher.h"
#include "vault/connection_options.h"

namespace gatehop {
namespace {

constexpr const char* kHeader = "vexo-tls-sessions 1";
constexpr const char* kFileName = "tls-sessions";
// A handful of tickets; more is not the launcher's file.
constexpr std::size_t kMaxStoreSize = 64 * 1024;
constexpr std::size_t kMaxSessions = 8;

struct RunCache {
  CURLSH* share = nullptr;
  bool unsupported = false;
  std::string binding;
  bool imported = false;
  bool kept = false;
};

RunCache& run_cache() {
  static RunCache cache;
  return cache;
}

bool supported() {
  const CurlLibrary& curl = curl_library();
  return curl.ssls_import && curl.ssls_export;
}

CURLcode collect_session(CURL*, void* out, const char*, const unsigned char* shmac,
                         std::size_t shmac_len, const unsigned char* data, std::size_t data_len,
                         curl_off_t valid_until, int, const char*, std::size_t) {
  auto* sessions = static_cast<std::vector<KeptTlsSession>*>(out);
  if (sessions->size() < kMaxSessions) {
    sessions->push_back({std::string(reinterpret_cast<const char*>(shmac), shmac_len),
                         std::string(reinterpret_cast<const char*>(data), data_len),
                         static_cast<long long>(valid_until)});
  }
  return CURLE_OK;
}

}  // namespace

std::string tls_session_binding(const ConnectionPlan& plan) {
  const std::string bound = plan.origin + "\n" + plan.proxy.proxy + "\n" +
                            (plan.ca_file ? plan.ca_pem : std::string("system"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bound.data(), bound.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string format_tls_sessions(const std::string& binding,
                                const std::vector<KeptTlsSession>& sessions) {
  std::string text = std::string(kHeader) + "\n" + binding + "\n";
  for (const auto& s : sessions) {
    text += std::to_string(s.valid_until) + " " + hex_encode(s.shmac) + " " + hex_encode(s.data) +
            "\n";
  }
  return text;
}

std::vector<KeptTlsSession> parse_tls_sessions(const std::string& text, const std::string& binding,
                                               long long now) {
  Lines lines(text);
  auto header = lines.next();
  auto bound = lines.next();
  if (!header || *header != kHeader || !bound || *bound != binding) return {};
  std::vector<KeptTlsSession> sessions;
  while (sessions.size() < kMaxSessions) {
    auto line = lines.next();
    if (!line) break;
    std::istringstream fields{std::string(*line)};
    long long valid_until = 0;
    std::string shmac, data, rest;
    if (!(fields >> valid_until >> shmac >> data) || (fields >> rest)) return {};
    auto shmac_bytes = hex_decode(shmac);
    auto data_bytes = hex_decode(data);
    if (!shmac_bytes || !data_bytes || shmac_bytes->empty() || data_bytes->empty()) return {};
    if (valid_until != 0 && valid_until <= now) continue;
    sessions.push_back({std::move(*shmac_bytes), std::move(*data_bytes), valid_until});
  }
  return sessions;
}

void use_kept_tls_sessions(CURL* handle, const ConnectionPlan& plan) {
  RunCache& cache = run_cache();
  if (plan.origin.rfind("https://", 0) != 0 || cache.unsupported || !supported()) return;
  const CurlLibrary& curl = curl_library();
  if (!cache.share) {
    cache.share = curl.share_init();
    if (!cache.share) return;
    curl.share_setopt(cache.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    cache.binding = tls_session_binding(plan);
  }
  curl.easy_setopt(handle, CURLOPT_SHARE, cache.share);
  if (!cache.imported) {
    // A libcurl of 8.12 or later has the functions, but does their work only
    // when built with session export (Debian 13's is not): they then say so.
    std::vector<KeptTlsSession> none;
    if (curl.ssls_export(handle, collect_session, &none) == CURLE_NOT_BUILT_IN) {
      curl.easy_setopt(handle, CURLOPT_SHARE, nullptr);
      cache.unsupported = true;
      cache.imported = true;
      return;
    }
  }
  if (cache.imported) return;
  cache.imported = true;
  auto folder = open_runtime_folder();
  if (!folder) return;
  std::string text = read_kept_file(folder->get(), kFileName, kMaxStoreSize);
  for (const auto& s : parse_tls_sessions(text, cache.binding, std::time(nullptr))) {
    curl.ssls_import(handle, nullptr, reinterpret_cast<const unsigned char*>(s.shmac.data()),
                     s.shmac.size(), reinterpret_cast<const unsigned char*>(s.data.data()),
                     s.data.size());
  }
}

void keep_tls_sessions(CURL* handle) {
  RunCache& cache = run_cache();
  if (!cache.share || cache.unsupported || cache.kept || !supported()) return;
  cache.kept = true;
  std::vector<KeptTlsSession> sessions;
  curl_library().ssls_export(handle, collect_session, &sessions);
  if (sessions.empty()) return;
  if (auto folder = open_runtime_folder()) {
    replace_kept_file(folder->get(), kFileName, format_tls_sessions(cache.binding, sessions));
  }
}

}  // namespace gatehop
