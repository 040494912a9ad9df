// The one exception type for unexpected failures. It travels up to the entry
// point's handler, which prints "Exception " and its text.
#pragma once

#include <stdexcept>
#include <string>

namespace gatehop {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// A builder that this platform does not provide; its text is empty.
class NotImplemented : public Failure {
 public:
  NotImplemented() : Failure("") {}
};

}  // namespace gatehop
