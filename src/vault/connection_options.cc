#include "vault/connection_options.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/curl_library.h"
#include "base/fatal_error.h"
#include "base/files.h"
#include "config/deployment_settings.h"
#include "config/vault_origins.h"
#include "vault/desktop_proxy.h"
#include "vault/http_client.h"
#include "vault/tls_session_store.h"

namespace gatehop {
namespace {

// A company's bundle of authorities: a few certificates; the system's whole
// store is some 200 KiB.
constexpr std::size_t kMaxCaFileSize = 1024 * 1024;

std::optional<std::string> launcher_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

ConnectionPlan make_plan(const std::string& url) {
  ConnectionPlan plan;
  auto origin = origin_of_url(url);
  plan.origin = origin ? origin_text(*origin) : url;
  const DeploymentSettings* settings = nullptr;
  try {
    settings = deployment_settings_if_present();
  } catch (const FatalError& e) {
    throw HttpError(e.message);
  }
  plan.proxy = choose_proxy(plan.origin + "/", settings, launcher_environment, desktop_proxy);
  if (settings && settings->ca_file) {
    auto pem = read_ca_file(*settings->ca_file);
    if (!pem) throw HttpError(pem.error());
    plan.ca_file = settings->ca_file;
    plan.ca_pem = std::move(*pem);
  }
  return plan;
}

std::unique_ptr<ConnectionPlan>& current_plan() {
  static std::unique_ptr<ConnectionPlan> plan;
  return plan;
}

std::string proxy_scheme(const std::string& proxy) {
  auto end = proxy.find("://");
  return end == std::string::npos ? "http" : proxy.substr(0, end);
}

}  // namespace

tl::expected<std::string, std::string> read_ca_file(const std::string& path) {
  const std::string which = "CA_FILE " + path;
  auto file = read_small_file(path, kMaxCaFileSize);
  if (!file) {
    switch (file.error()) {
      case ReadProblem::missing:
        return tl::unexpected(which + " does not exist");
      case ReadProblem::not_regular:
        return tl::unexpected(which + " is not a regular file");
      case ReadProblem::too_large:
        return tl::unexpected(which + " is larger than 1 MiB");
      default:
        return tl::unexpected(which + " cannot be read");
    }
  }
  auto& content = *file;
  // Whoever can write the bundle can make the launcher trust a vault of
  // their own: the rule of the settings file that names it.
  if (auto unsafe = settings_file_ownership_reason(content.info.st_uid, content.info.st_mode,
                                                   geteuid());
      !unsafe.empty()) {
    return tl::unexpected(which + " " + unsafe + ": " + settings_file_ownership_fix(path));
  }
  if (content.text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return tl::unexpected(which + " holds no PEM certificate");
  }
  return std::move(content.text);
}

const ConnectionPlan& connection_plan(const std::string& url) {
  auto& plan = current_plan();
  auto origin = origin_of_url(url);
  std::string wanted = origin ? origin_text(*origin) : url;
  if (!plan || plan->origin != wanted) plan = std::make_unique<ConnectionPlan>(make_plan(url));
  return *plan;
}

unsigned long proxy_auth_methods(const std::string& proxy) {
  unsigned long methods = CURLAUTH_ANY;
  if (proxy_scheme(proxy) != "https") methods &= ~CURLAUTH_BASIC;
  return methods;
}

unsigned long proxy_auth_to_send_at_once(const std::string& proxy, CURLcode result,
                                         long connect_code, unsigned long offered) {
  if (result != CURLE_SEND_ERROR || connect_code != 407 || proxy_scheme(proxy) != "https") {
    return 0;
  }
  unsigned long usable = offered & proxy_auth_methods(proxy);
  // libcurl's own choice among what the proxy offers: the safest first.
  for (unsigned long method : {CURLAUTH_NEGOTIATE, CURLAUTH_DIGEST, CURLAUTH_NTLM,
                               CURLAUTH_BASIC}) {
    if (!(usable & method)) continue;
    bool has_user = proxy.find('@') != std::string::npos;
    if (method == CURLAUTH_NEGOTIATE || (method == CURLAUTH_BASIC && has_user)) return method;
    return 0;
  }
  return 0;
}

bool send_proxy_auth_at_once(CURL* handle, CURLcode result) {
  auto& plan = current_plan();
  if (!plan || plan->proxy_auth_at_once) return false;
  long connect_code = 0;
  long offered = 0;
  curl_library().easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_library().easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &offered);
  plan->proxy_auth_at_once = proxy_auth_to_send_at_once(
      plan->proxy.proxy, result, connect_code, static_cast<unsigned long>(offered));
  return plan->proxy_auth_at_once != 0;
}

void set_connection_options(CURL* handle, const std::string& url) {
  const ConnectionPlan& plan = connection_plan(url);
  const auto setopt = curl_library().easy_setopt;
  const ProxyChoice& proxy = plan.proxy;
  if (proxy.set_by_launcher) {
    // "" is a direct connection, whatever the environment says.
    setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str());
  }
  if (!proxy.proxy.empty() && proxy_scheme(proxy.proxy).starts_with("http")) {
    setopt(handle, CURLOPT_PROXYAUTH, plan.proxy_auth_at_once ? plan.proxy_auth_at_once
                                                              : proxy_auth_methods(proxy.proxy));
    // Without a user name in the proxy's URL, an empty one lets libcurl
    // answer Negotiate with the user's Kerberos ticket: no password
    // anywhere. A name in the URL (from the environment) stays in force.
    if (proxy.proxy.find('@') == std::string::npos) {
      setopt(handle, CURLOPT_PROXYUSERPWD, ":");
    }
  }
  if (plan.ca_file) {
    curl_blob blob{const_cast<char*>(plan.ca_pem.data()), plan.ca_pem.size(), CURL_BLOB_COPY};
    // In place of the system's store, not beside it.
    setopt(handle, CURLOPT_CAINFO, nullptr);
    setopt(handle, CURLOPT_CAPATH, nullptr);
    setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    // A proxy spoken to over TLS is the company's too.
    setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
    setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  use_kept_tls_sessions(handle, plan);
}

std::string transfer_failure_text(CURL* handle, CURLcode result, const char* error) {
  std::string text = error && error[0] ? std::string(error)
                                       : std::string(curl_library().easy_strerror(result));
  if (!current_plan() || current_plan()->proxy.proxy.empty()) return text;
  const ProxyChoice& proxy = current_plan()->proxy;
  const std::string named = proxy_for_display(proxy.proxy);
  long connect_code = 0;
  curl_library().easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code == 407) {
    const std::string why = proxy_scheme(proxy.proxy) == "https"
                                ? "it refused the launcher's credentials or their method"
                                : "Basic authentication is sent only over https:// to the proxy";
    return "the proxy " + named + " wants authentication the launcher cannot give (" +
           proxy_source_name(proxy.source) + ": " + proxy.reason + "); " + why + ": " + text;
  }
  if (connect_code >= 300) {
    return "the proxy " + named + " refused the connection to the vault (status " +
           std::to_string(connect_code) + "; " + proxy_source_name(proxy.source) + ": " +
           proxy.reason + "): " + text;
  }
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT ||
      result == CURLE_PROXY || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR ||
      result == CURLE_OPERATION_TIMEDOUT) {
    return text + " (through the proxy " + named + "; " + proxy_source_name(proxy.source) + ": " +
           proxy.reason + ")";
  }
  return text;
}

}  // namespace gatehop
