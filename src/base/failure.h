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

// A builder that this platform does not provide. Its text stays empty: the
// handler's line is then "Exception " alone, the line users and support know
// for a target type this platform cannot open.
class NotImplemented : public Failure {
 public:
  NotImplemented() : Failure("") {}
};

}  // namespace gatehop
