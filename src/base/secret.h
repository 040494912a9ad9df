// A secret text (access token, password, private key) that wipes its memory
// when it goes, is assigned over or is moved from, so no copy is left behind
// by a path that forgot to wipe by hand.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace gatehop {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Makes room in `text` for at least `capacity` bytes, as std::string's own
// growth would, but with the old buffer wiped before it is freed: the one way
// a buffer that may hold a secret grows (an answer, a file, a secret text).
void reserve_wiping(std::string& text, std::size_t capacity);

// An allocator that wipes what it frees, then hands it to `Base`: containers
// of secret text (the checkout answer's JSON values, and the JSON parser's
// own token buffer) leave nothing behind when they grow or go.
template <typename T, typename Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() noexcept = default;
  template <typename U, typename B>
  WipingAllocator(const WipingAllocator<U, B>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return Base().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    Base().deallocate(p, n);
  }
  template <typename U, typename B>
  bool operator==(const WipingAllocator<U, B>&) const noexcept {
    return true;
  }
};

// A string that wipes its buffer when it grows or goes.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class Secret {
 public:
  Secret() = default;
  // Takes the text over and wipes what the source string still holds (a
  // short text stays inside the moved-from string itself).
  explicit Secret(std::string&& text);
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // The text, for the one call that needs it; a copy taken from here is the
  // caller's to wipe.
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Appends without leaving the shorter buffer behind unwiped.
  void append(std::string_view more);
  // Wipes the text and leaves the secret empty.
  void clear() noexcept;

  friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }
  friend bool operator==(const Secret& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace gatehop
