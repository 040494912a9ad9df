#include "support/recording_seams.h"

#include <exception>

#include "base/fatal_error.h"

namespace gatehop {
namespace {

constexpr std::size_t kLongestQueryLine = 160;

// What an exception that passes through a seam means for the log.
std::string interrupted(const char* what) {
  try {
    throw;
  } catch (const Terminated& terminated) {
    return std::string(what) + " by signal " + std::to_string(terminated.signal);
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  } catch (...) {
    return "failed";
  }
}

// The line of a query's output worth keeping: the one naming a version (a
// client may warn about something first), else the first.
std::string telling_line(std::string_view output) {
  std::string_view first;
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\n', start);
    auto line = output.substr(start, end == std::string_view::npos ? end : end - start);
    if (first.empty()) first = line;
    if (line.find("version") != std::string_view::npos) {
      first = line;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(first.substr(0, kLongestQueryLine));
}

}  // namespace

RecordingHttpClient::RecordingHttpClient(HttpClient& inner, RunRecord& record, SteadyClock clock)
    : inner_(inner), record_(record), clock_(std::move(clock)) {}

HttpResponse RecordingHttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization") {
      record_.add_secret(value);
      if (value.starts_with("Bearer ")) record_.add_secret(std::string_view(value).substr(7));
    } else if (name == "Agent-auth" && value != "null") {
      record_.add_secret(value);
    }
  }
  VaultCall call{http_method_text(request.method), url_path(request.url), std::nullopt, "", 0,
                 record_.next_order()};
  const auto start = clock_();
  auto took = [&] {
    return std::chrono::duration<double, std::milli>(clock_() - start).count();
  };
  try {
    HttpResponse response = inner_.send(request);
    call.status = response.status;
    call.milliseconds = took();
    record_.calls.push_back(std::move(call));
    return response;
  } catch (const HttpError& e) {
    call.error = e.what();
    call.milliseconds = took();
    record_.calls.push_back(std::move(call));
    throw;
  } catch (...) {
    call.error = interrupted("cut short");
    call.milliseconds = took();
    record_.calls.push_back(std::move(call));
    throw;
  }
}

namespace {

enum class LaunchKind { kClient, kStarted, kOnTerminal, kKeyHelper, kQuery, kAnswer };

LaunchKind kind_of(const LaunchSpec& spec) {
  if (spec.in == Stream::kTerminal) return LaunchKind::kOnTerminal;
  if (spec.in == Stream::kInput) {
    return spec.err == Stream::kCapture ? LaunchKind::kKeyHelper : LaunchKind::kAnswer;
  }
  if (spec.out == Stream::kCapture) return LaunchKind::kQuery;
  return spec.leave_running ? LaunchKind::kStarted : LaunchKind::kClient;
}

// What the log says of a launch that ended: a key helper's output may name
// what it was given (masked, and only when it failed); an answer to input (a
// public key) is never shown.
std::string outcome(LaunchKind kind, const LaunchResult& result, const RunRecord& record) {
  const int status = result.status.value_or(0);
  switch (kind) {
    case LaunchKind::kClient:
      return process_result(status);
    case LaunchKind::kStarted:
      return result.status ? process_result(status) : "left running";
    case LaunchKind::kOnTerminal:
      return process_result(status) + ", password typed at its prompt";
    case LaunchKind::kKeyHelper:
      return status == 0 ? "done"
                         : process_result(status) + ", printed \"" +
                               record.mask(telling_line(result.output)) + "\"";
    case LaunchKind::kQuery:
      return "printed \"" + telling_line(result.output) + "\"";
    case LaunchKind::kAnswer:
      return result.output.empty() ? "printed nothing" : "printed its answer";
  }
  return "";
}

}  // namespace

RecordingProcessRunner::RecordingProcessRunner(ProcessRunner& inner, RunRecord& record)
    : ProcessRunner(inner.capture_timeout()), inner_(inner), record_(record) {}

LaunchResult RecordingProcessRunner::launch(const LaunchSpec& spec) {
  const LaunchKind kind = kind_of(spec);
  const bool client = kind == LaunchKind::kClient || kind == LaunchKind::kStarted ||
                      kind == LaunchKind::kOnTerminal;
  // By index: the run may add entries of its own while it lasts.
  const std::size_t index = record_.runs.size();
  record_.runs.push_back(ProcessRun{client ? "client" : "helper", record_.mask_argv(spec.argv),
                                    "running", record_.next_order()});
  try {
    LaunchResult result = inner_.launch(spec);
    record_.runs[index].result = outcome(kind, result, record_);
    return result;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

}  // namespace gatehop
