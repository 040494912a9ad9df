// A program run under a pseudo-terminal and driven by what it writes: wait
// for one of some texts, answer, and so on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace gatehop {

// The prompt among `prompts` that ends `output` at the start of its line, if
// any: `line_start` says whether `output` itself begins a line.
std::optional<std::string_view> prompt_at_end(std::string_view output, bool line_start,
                                              const std::vector<std::string_view>& prompts);

// Whatever the client writes is copied to standard output as it is read. A
// client still running when this object goes away is ended and reaped, so no
// return path leaves a stray process. A termination signal noticed while
// waiting is passed on to the client and raised as Terminated.
class PtyClient : public Terminal {
 public:
  using Event = Terminal::Event;
  using WaitResult = Terminal::WaitResult;

  // Starts `argv` (argv[0] looked up in env's PATH) with `env`, on a terminal
  // of its own (start_process). Throws Failure when it cannot start.
  explicit PtyClient(std::vector<std::string> argv, Environment env = current_environment());
  // Drives `child`, started on the terminal whose master side is `master`.
  PtyClient(ChildProcess child, UniqueFd master);
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;
  ~PtyClient() override { end(); }

  WaitResult wait_for(const std::vector<std::string_view>& patterns,
                      std::chrono::milliseconds timeout) override;
  WaitResult wait_for_prompt(const std::vector<std::string_view>& prompts,
                             std::chrono::milliseconds timeout,
                             std::chrono::milliseconds settle) override;
  const std::string& pending() const override { return pending_; }
  void send(std::string_view text) override { write_all(master_.get(), text); }

  // The session is running: keep copying what the client writes, so that it
  // never blocks on a full terminal, and keep the terminal open (closing it
  // would hang the client up) until the client has exited.
  void wait_for_exit() override;

  // The client's exit status once it has ended on its own within `grace`
  // (its side of the terminal already closed), or nothing; a signal gives
  // its negated number.
  std::optional<int> exit_status_within(std::chrono::milliseconds grace) override;

  // Stops driving the client: hangs its terminal up, then asks it to
  // terminate, then kills it, each after a short grace, and reaps it. The
  // signals go to its process group, which holds whatever it started on the
  // terminal; as a session leader it cannot have left that group.
  void end();

 private:
  enum class Read { kData, kNothing, kClosed };

  std::optional<WaitResult> find_first(const std::vector<std::string_view>& patterns);
  // Waits up to `timeout_ms` for output, copies what came to standard output
  // and appends it to the last keep_ bytes of pending_.
  Read read_some(int timeout_ms);
  // Drops all but the last `keep` bytes of pending_.
  void keep_last(std::size_t keep);

  ChildProcess child_;  // its signals go to its process group
  UniqueFd master_;
  // What the wait in progress may still need of earlier output; none outside
  // a wait, so that a session's output is copied through, never collected.
  std::string pending_;
  std::size_t keep_ = 0;
  // Whether pending_ begins where a line of output begins: at the start, and
  // after an answered prompt, until something is dropped from its front.
  bool line_start_ = true;
};

}  // namespace gatehop
