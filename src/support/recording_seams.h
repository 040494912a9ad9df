// The HTTP and process seams wrapped so that each vault call and each process
// run of a link run lands in its RunRecord; the wrapped seam does the work and
// every answer, status and exception passes through unchanged.
#pragma once

#include <chrono>
#include <functional>

#include "base/process.h"
#include "support/run_record.h"
#include "vault/http_client.h"

namespace gatehop {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class RecordingHttpClient : public HttpClient {
 public:
  RecordingHttpClient(HttpClient& inner, RunRecord& record,
                      SteadyClock clock = std::chrono::steady_clock::now);
  // Notes the method, path, status (or the failure) and duration. The access
  // token and the agent token in the headers become secrets of the record,
  // so a command line or text that holds one is masked.
  HttpResponse send(const HttpRequest& request) override;
  // Passed on; a prefetched call is noted when its send() takes the answer.
  void prefetch(const std::vector<HttpRequest>& requests) override { inner_.prefetch(requests); }

 private:
  HttpClient& inner_;
  RunRecord& record_;
  SteadyClock clock_;
};

class RecordingProcessRunner : public ProcessRunner {
 public:
  RecordingProcessRunner(ProcessRunner& inner, RunRecord& record);
  // A client run, masked; its status, or why it did not start.
  int run(const std::vector<std::string>& argv, const Environment& env) override;
  // Helpers (ssh-add, the client's --version): the command line, and the
  // first line of what a query printed; never the input.
  // ssh-add's status, and its first line when it failed.
  HelperResult run_with_ascii_input(const std::vector<std::string>& argv,
                                    const std::string& input) override;
  // A terminal emulator started for the hand-over: noted as a client.
  std::optional<int> start(const std::vector<std::string>& argv, const Environment& env,
                           int wake_fd, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) override;
  std::string run_for_output(const std::vector<std::string>& argv,
                             const Environment& env) override;
  // The output is a public key: only that something was printed is noted.
  std::string run_for_output_with_input(const std::vector<std::string>& argv,
                                        const std::string& input) override;
  // A client run on a terminal, its password typed at its prompt: noted as a
  // client, masked, with its status.
  int run_on_terminal(const std::vector<std::string>& argv, const Environment& env,
                      TerminalDialogue& dialogue) override;
  bool can_run(const std::string& path) override { return inner_.can_run(path); }

 private:
  ProcessRun& note(const char* role, const std::vector<std::string>& argv);

  ProcessRunner& inner_;
  RunRecord& record_;
};

}  // namespace gatehop
