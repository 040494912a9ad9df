// A secret text (access token, password, private key) that wipes its memory
// when it goes, is assigned over or is moved from, so no copy is left behind
// by a path that forgot to wipe by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gatehop {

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
