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
  VaultCall call{request.method, url_path(request.url), std::nullopt, "", 0,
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

RecordingProcessRunner::RecordingProcessRunner(ProcessRunner& inner, RunRecord& record)
    : inner_(inner), record_(record) {}

ProcessRun& RecordingProcessRunner::note(const char* role, const std::vector<std::string>& argv) {
  record_.runs.push_back(ProcessRun{role, record_.mask_argv(argv), "running", record_.next_order()});
  return record_.runs.back();
}

int RecordingProcessRunner::run(const std::vector<std::string>& argv, const Environment& env) {
  std::size_t index = record_.runs.size();
  note("client", argv);
  // By index: the run may add entries of its own while it lasts.
  try {
    int status = inner_.run(argv, env);
    record_.runs[index].result = process_result(status);
    return status;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

int RecordingProcessRunner::run_on_terminal(const std::vector<std::string>& argv,
                                            const Environment& env, TerminalDialogue& dialogue) {
  std::size_t index = record_.runs.size();
  note("client", argv);
  try {
    int status = inner_.run_on_terminal(argv, env, dialogue);
    record_.runs[index].result = process_result(status) + ", password typed at its prompt";
    return status;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

HelperResult RecordingProcessRunner::run_with_ascii_input(const std::vector<std::string>& argv,
                                                          const std::string& input) {
  std::size_t index = record_.runs.size();
  note("helper", argv);
  try {
    HelperResult result = inner_.run_with_ascii_input(argv, input);
    record_.runs[index].result =
        result.status == 0 ? "done"
                           : process_result(result.status) + ", printed \"" +
                                 record_.mask(telling_line(result.output)) + "\"";
    return result;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

std::optional<int> RecordingProcessRunner::start(const std::vector<std::string>& argv,
                                                 const Environment& env, int wake_fd,
                                                 const std::function<bool()>& done,
                                                 std::chrono::milliseconds limit) {
  std::size_t index = record_.runs.size();
  note("client", argv);
  try {
    auto status = inner_.start(argv, env, wake_fd, done, limit);
    record_.runs[index].result = status ? process_result(*status) : "left running";
    return status;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

std::string RecordingProcessRunner::run_for_output(const std::vector<std::string>& argv,
                                                   const Environment& env) {
  std::size_t index = record_.runs.size();
  note("helper", argv);
  try {
    std::string output = inner_.run_for_output(argv, env);
    record_.runs[index].result = "printed \"" + telling_line(output) + "\"";
    return output;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

std::string RecordingProcessRunner::run_for_output_with_input(
    const std::vector<std::string>& argv, const std::string& input) {
  std::size_t index = record_.runs.size();
  note("helper", argv);
  try {
    std::string output = inner_.run_for_output_with_input(argv, input);
    record_.runs[index].result = output.empty() ? "printed nothing" : "printed its answer";
    return output;
  } catch (...) {
    record_.runs[index].result = interrupted("ended");
    throw;
  }
}

}  // namespace gatehop
