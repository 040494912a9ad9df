// Records the message boxes that would have been shown, and catches the
// fatal error that ends a run.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "gui/dialogs.h"

namespace gatehop::fakes {

struct MessageBox {
  std::string title;
  std::string message;
  bool operator==(const MessageBox&) const = default;
};

inline void PrintTo(const MessageBox& box, std::ostream* os) {
  *os << "{\"" << box.title << "\", \"" << box.message << "\"}";
}

class RecordingDialogs : public Dialogs {
 public:
  bool error_box(const std::string& title, const std::string& message) override {
    boxes.push_back({title, message});
    return can_show;
  }
  std::string ask_certificate() override {
    ++certificate_questions;
    if (certificate_window_fails) throw Failure("cannot open display: ");
    return certificate_answer;
  }

  std::vector<MessageBox> boxes;
  // False acts like a desktop without a display: the box is not shown.
  bool can_show = true;
  std::string certificate_answer = "N";
  // True acts like a certificate window that cannot be shown.
  bool certificate_window_fails = false;
  int certificate_questions = 0;
};

// For the lifetime of a test: fake dialogs in place of GTK.
class ScopedRecordingDialogs {
 public:
  ScopedRecordingDialogs() { set_dialogs(&dialogs); }
  ~ScopedRecordingDialogs() { set_dialogs(nullptr); }
  ScopedRecordingDialogs(const ScopedRecordingDialogs&) = delete;
  ScopedRecordingDialogs& operator=(const ScopedRecordingDialogs&) = delete;

  RecordingDialogs dialogs;
};

// The message of the fatal error that `action` ends in, or nullopt when it
// returns normally. Other exceptions pass through.
inline std::optional<std::string> fatal_message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const FatalError& fatal) {
    return fatal.message;
  }
  return std::nullopt;
}

}  // namespace gatehop::fakes
