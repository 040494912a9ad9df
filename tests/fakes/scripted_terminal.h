// A client on a terminal played from a script, for the prompt script to
// drive without a process: what the client writes, where it waits for a
// line, and how it ends.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/pty_client.h"

namespace gatehop::fakes {

inline constexpr std::string_view kFreeRdpCertificateQuestion =
    "Do you trust the above certificate? (Y/T/N) ";

class ScriptedTerminal : public Terminal {
 public:
  struct Step {
    std::string output;  // what the client writes
    bool waits = true;   // and then waits for a line
  };
  // A line typed, and the last line of what the client wrote before it
  // waited ("" when the client was not waiting: FreeRDP drops such input).
  struct Answer {
    std::string prompt;
    std::string typed;
    bool operator==(const Answer&) const = default;
    friend void PrintTo(const Answer& a, std::ostream* os) {
      *os << "{\"" << a.prompt << "\" <- \"" << a.typed << "\"}";
    }
  };

  // After its last step the client ends with `status`, or with 0 runs its
  // session until it is waited for.
  ScriptedTerminal(std::vector<Step> steps, int status) : steps_(std::move(steps)), status_(status) {
    advance();
  }

  WaitResult wait_for(const std::vector<std::string_view>& patterns,
                      std::chrono::milliseconds) override {
    std::size_t best = std::string::npos;
    std::string_view found;
    for (auto pattern : patterns) {
      if (auto at = pending_.find(pattern); at < best) {
        best = at;
        found = pattern;
      }
    }
    if (best != std::string::npos) {
      pending_.erase(0, best + found.size());
      line_start_ = false;
      return {Event::kMatched, found};
    }
    return {ended() ? Event::kEnd : Event::kTimeout};
  }

  WaitResult wait_for_prompt(const std::vector<std::string_view>& prompts,
                             std::chrono::milliseconds,
                             std::chrono::milliseconds) override {
    if (waiting()) {
      if (auto at = prompt_at_end(pending_, line_start_, prompts)) {
        pending_.clear();
        line_start_ = true;
        return {Event::kMatched, *at};
      }
    }
    return {ended() ? Event::kEnd : Event::kTimeout};
  }

  const std::string& pending() const override { return pending_; }

  void send(std::string_view text) override {
    typing_.append(text);
    for (auto end = typing_.find('\n'); end != std::string::npos; end = typing_.find('\n')) {
      std::string line = typing_.substr(0, end);
      typing_.erase(0, end + 1);
      if (!waiting()) {
        answers_.push_back({"", line});
        continue;
      }
      const std::string& output = steps_[next_].output;
      auto last_line = output.find_last_of('\n');
      answers_.push_back(
          {last_line == std::string::npos ? output : output.substr(last_line + 1), line});
      ++next_;
      advance();
    }
  }

  void wait_for_exit() override { session_waited_ = true; }

  std::optional<int> exit_status_within(std::chrono::milliseconds) override {
    if (ended()) return status_;
    return std::nullopt;
  }

  const std::vector<Answer>& answers() const { return answers_; }
  bool session_waited() const { return session_waited_; }

 private:
  // The client writes until it waits or its script is over.
  void advance() {
    while (next_ < steps_.size()) {
      pending_ += steps_[next_].output;
      if (steps_[next_].waits) return;
      ++next_;
    }
  }
  bool waiting() const { return next_ < steps_.size(); }
  bool ended() const { return !waiting() && status_ != 0; }

  std::vector<Step> steps_;
  int status_;
  std::size_t next_ = 0;
  std::string pending_;
  bool line_start_ = true;
  std::string typing_;
  std::vector<Answer> answers_;
  bool session_waited_ = false;
};

}  // namespace gatehop::fakes
