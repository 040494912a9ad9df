// What one run leaves in the support log: where it went, what it asked the
// vault, what it started and how it ended. Never a secret: command lines and
// texts are masked before they are kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "session/run_journal.h"

namespace gatehop {

struct VaultCall {
  std::string method;
  std::string path;            // the URL's path: no origin, user or query
  std::optional<long> status;  // nothing when no answer came
  std::string error;           // why no answer came
  double milliseconds = 0;
  int order = 0;  // place among the calls and runs of the record
};

struct ProcessRun {
  std::string role;               // "client", or "helper" for ssh-add and version queries
  std::vector<std::string> argv;  // masked
  std::string result;             // "exit 0", "signal 9", "failed: ...", ...
  int order = 0;                  // place among the calls and runs of the record
};

class RunRecord {
 public:
  RunRecord() = default;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Remembers a secret seen during the run (the access token, the agent
  // token): mask() hides it wherever it appears. Short values are not
  // searched for, as they would hide ordinary text.
  void add_secret(std::string_view secret);
  // `text` with every known secret replaced by "***".
  std::string mask(std::string_view text) const;
  // A command line with every known secret masked, and the argument forms
  // that carry one (the gateway logins "token=...@" and "/u:token~...%",
  // FreeRDP's password options) masked whatever their value.
  std::vector<std::string> mask_argv(const std::vector<std::string>& argv) const;

  // The order of the next call or run, so the block tells them in the order
  // they happened.
  int next_order() { return ++events_; }

  std::chrono::system_clock::time_point started{};
  std::string version;
  long pid = 0;
  int arguments = 0;      // how many arguments the launcher got
  RunSubject subject;  // its origin "" when unknown
  std::vector<VaultCall> calls;
  std::vector<ProcessRun> runs;
  std::optional<int> exit_status;  // the launcher's
  std::string outcome;             // "finished", "fatal error: ...", ...

 private:
  std::vector<Secret> secrets_;  // wiped when the record goes
  int events_ = 0;
};

inline constexpr std::size_t kShortestMaskedSecret = 4;

// The path of a request URL: after the origin, without query or fragment.
std::string url_path(std::string_view url);

// The result of a process run as the log shows it.
std::string process_result(int status);

// The record as one block of the log, ending with an empty line. Values from
// outside (ids, texts, arguments) have their control characters escaped, so
// a block cannot forge lines of another.
std::string format_run_record(const RunRecord& record);

}  // namespace gatehop
