// libcurl, opened on first use instead of linked. Linked, its library tree
// (TLS, HTTP/2, LDAP, Kerberos, IDN: some thirty libraries) kept the dynamic
// loader busy for tens of milliseconds before main, and until main blanks it
// the link, access token included, is readable by every local user in
// /proc/PID/cmdline. Opened here, that time comes after the blanking.
#pragma once

#include <curl/curl.h>

namespace gatehop {

// The libcurl functions the launcher calls, by their libcurl names without
// the "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_perform) easy_perform;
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
};

// The library, opened (and curl_global_init called) on the first call.
// Throws Failure when it cannot be opened or lacks a function.
const CurlLibrary& curl_library();

}  // namespace gatehop
