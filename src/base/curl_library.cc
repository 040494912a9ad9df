#include "base/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "base/failure.h"

namespace gatehop {
namespace {

template <typename Function>
void bind(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  if (!out) throw Failure(std::string("the HTTP library has no ") + name);
}

template <typename Function>
void bind_optional(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
}

CurlLibrary open_curl() {
  void* handle = dlopen(GATEHOP_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    throw Failure(std::string("cannot load the HTTP library: ") +
                  (error ? error : GATEHOP_CURL_LIBRARY));
  }
  // Never closed: libcurl stays in use until the process ends.
  CurlLibrary curl{};
  bind(handle, "curl_global_init", curl.global_init);
  bind(handle, "curl_easy_init", curl.easy_init);
  bind(handle, "curl_easy_cleanup", curl.easy_cleanup);
  bind(handle, "curl_easy_setopt", curl.easy_setopt);
  bind(handle, "curl_easy_getinfo", curl.easy_getinfo);
  bind(handle, "curl_easy_strerror", curl.easy_strerror);
  bind(handle, "curl_slist_append", curl.slist_append);
  bind(handle, "curl_slist_free_all", curl.slist_free_all);
  bind(handle, "curl_url", curl.url);
  bind(handle, "curl_url_cleanup", curl.url_cleanup);
  bind(handle, "curl_url_set", curl.url_set);
  bind(handle, "curl_url_get", curl.url_get);
  bind(handle, "curl_free", curl.free);
  bind(handle, "curl_multi_init", curl.multi_init);
  bind(handle, "curl_multi_cleanup", curl.multi_cleanup);
  bind(handle, "curl_multi_setopt", curl.multi_setopt);
  bind(handle, "curl_multi_add_handle", curl.multi_add_handle);
  bind(handle, "curl_multi_remove_handle", curl.multi_remove_handle);
  bind(handle, "curl_multi_perform", curl.multi_perform);
  bind(handle, "curl_multi_poll", curl.multi_poll);
  bind(handle, "curl_multi_info_read", curl.multi_info_read);
  bind(handle, "curl_multi_strerror", curl.multi_strerror);
  bind(handle, "curl_share_init", curl.share_init);
  bind(handle, "curl_share_setopt", curl.share_setopt);
  bind(handle, "curl_share_cleanup", curl.share_cleanup);
  bind_optional(handle, "curl_easy_ssls_import", curl.ssls_import);
  bind_optional(handle, "curl_easy_ssls_export", curl.ssls_export);
  // Looked up through libcurl's handle, which searches the libraries it
  // depends on as well: the TLS library libcurl was built with, whatever
  // its soname. Missing (another TLS library), they stay null.
  bind_optional(handle, "SSL_is_init_finished", curl.tls_handshake_done);
  bind_optional(handle, "SSL_get0_alpn_selected", curl.tls_alpn_selected);
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary curl = open_curl();
  return curl;
}

}  // namespace gatehop
