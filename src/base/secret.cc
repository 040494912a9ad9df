#include "base/secret.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "base/text.h"

namespace gatehop {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

void reserve_wiping(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  // Grown by hand: std::string would free the old buffer unwiped.
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  wipe_secret(text);
  text.swap(grown);
}

Secret::Secret(std::string&& text) : text_(std::move(text)) { wipe_secret(text); }

Secret::Secret(std::string_view text) : text_(text) {}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
  other.clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) {
    reserve_wiping(text_, std::max(text_.size() + more.size(), 2 * text_.capacity()));
  }
  text_.append(more);
}

void Secret::clear() noexcept {
  wipe_secret(text_);
  text_.clear();
}

}  // namespace gatehop
