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
  // Notes each launch, masked, with its outcome or why it did not start. A
  // client (the launcher's streams, a terminal emulator, a client on a
  // terminal, its password typed at its prompt) gets its status; a helper
  // (ssh-add, ssh-keygen, the client's --version) its command line and,
  // where it tells something, the first line it printed; never its input.
  LaunchResult launch(const LaunchSpec& spec) override;
  bool can_run(const std::string& path) override { return inner_.can_run(path); }

 private:
  ProcessRunner& inner_;
  RunRecord& record_;
};

}  // namespace gatehop
