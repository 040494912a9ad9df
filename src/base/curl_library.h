// libcurl, opened on first use instead of linked. Linked, its library tree
// (TLS, HTTP/2, LDAP, Kerberos, IDN: some thirty libraries) kept the dynamic
// loader busy for tens of milliseconds before main, and until main blanks it
// the link, access token included, is readable by every local user in
// /proc/PID/cmdline. Opened here, that time comes after the blanking.
#pragma once

#include <curl/curl.h>

// libcurl 8.12's TLS session export and import, declared here because older
// headers (Debian 12's 7.88) do not.
using CurlSslsExportCallback = CURLcode(CURL* handle, void* userptr, const char* session_key,
                                        const unsigned char* shmac, size_t shmac_len,
                                        const unsigned char* sdata, size_t sdata_len,
                                        curl_off_t valid_until, int ietf_tls_id, const char* alpn,
                                        size_t earlydata_max);

// OpenSSL's connection object (SSL), named without OpenSSL's headers.
struct ssl_st;

namespace gatehop {

// The libcurl functions the launcher calls, by their libcurl names without
// the "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;

  // curl_easy_ssls_import and curl_easy_ssls_export: null in a libcurl
  // older than 8.12.
  CURLcode (*ssls_import)(CURL* handle, const char* session_key, const unsigned char* shmac,
                          size_t shmac_len, const unsigned char* sdata, size_t sdata_len);
  CURLcode (*ssls_export)(CURL* handle, CurlSslsExportCallback* export_fn, void* userptr);

  // Two functions of the TLS library that libcurl uses, found among the
  // libraries libcurl itself loaded; null when that is not OpenSSL's. They
  // tell, once the handshake is done, which protocol the server chose
  // (ALPN): libcurl reports the HTTP version of a transfer only with its
  // answer, a round trip later.
  int (*tls_handshake_done)(const ssl_st* ssl);  // SSL_is_init_finished
  void (*tls_alpn_selected)(const ssl_st* ssl, const unsigned char** protocol,
                            unsigned int* length);  // SSL_get0_alpn_selected
};

// The library, opened (and curl_global_init called) on the first call.
// Throws Failure when it cannot be opened or lacks a function.
const CurlLibrary& curl_library();

}  // namespace gatehop
