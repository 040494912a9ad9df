// File descriptors that close themselves, and the one loop that writes a
// whole buffer.
#pragma once

#include <string_view>
#include <utility>

namespace gatehop {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; false when close itself failed (for a file just written, the
  // data may not have reached it).
  bool close();

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, each closed on exec; false (errno set) when none
// could be made.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end);

// Writes all of `data`, going on after EINTR and short writes; false when a
// write fails or writes nothing.
bool write_all(int fd, std::string_view data);

}  // namespace gatehop
