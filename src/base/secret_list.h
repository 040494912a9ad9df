// Header lines for libcurl that may carry a token, in memory of the
// launcher's own: curl_slist_append copies each line into a buffer that
// curl_slist_free_all frees unwiped. libcurl only reads a header list
// (CURLOPT_HTTPHEADER), so its nodes can be ours.
#pragma once

#include <curl/curl.h>

#include <list>

#include "base/secret.h"

namespace gatehop {

class SecretList {
 public:
  SecretList() = default;
  SecretList(const SecretList&) = delete;
  SecretList& operator=(const SecretList&) = delete;

  // Adds `line` at the end; the list given to libcurl stays valid.
  void append(Secret line);
  // The list for libcurl, null while empty; valid while this lives.
  curl_slist* get() { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  // Lists, not vectors: an appended line moves no other line or node.
  std::list<Secret> lines_;
  std::list<curl_slist> nodes_;
};

}  // namespace gatehop
