#include "support/recording_seams.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "fakes/fake_http.h"
#include "fakes/fake_process_runner.h"

namespace gatehop {
namespace {

// A clock that moves 1.5 ms on each reading.
SteadyClock stepping_clock() {
  // Held by shared_ptr so that copies of the returned function advance one common time.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += std::chrono::microseconds(1500); };
}

HttpRequest request(HttpMethod method, std::string url, HttpHeaders headers = {},
                    std::optional<std::string> body = std::nullopt) {
  return HttpRequest{method, std::move(url), std::move(headers), std::move(body), true};
}

TEST(RecordingHttpClientTest, NotesEachCallAndPassesEverythingThrough) {
  fakes::FakeHttp inner("https://vault");
  inner.on("GET", "/api/whoami", 200, "{}");
  inner.on("GET", "/api/accounts/7?_expand_target=false", 404, "no such account");
  inner.fail("POST", "/api/jobs/CheckinCredentials", "Connection refused");
  RunRecord record;
  RecordingHttpClient http(inner, record, stepping_clock());

  HttpRequest whoami = request(HttpMethod::get, "https://vault/api/whoami",
                               {{"Authorization", "Bearer tok-abcdef"}, {"Agent-auth", "null"}});
  HttpResponse answer = http.send(whoami);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(http.send(request(HttpMethod::get, "https://vault/api/accounts/7?_expand_target=false")).body,
            "no such account");
  HttpRequest checkin = request(HttpMethod::post, "https://vault/api/jobs/CheckinCredentials",
                                {{"Agent-auth", "AGENTID-agent-token-xyz"}}, "{\"account\": \"7\"}");
  EXPECT_THROW(http.send(checkin), HttpError);

  ASSERT_EQ(inner.requests.size(), 3u);
  EXPECT_EQ(inner.requests[0].headers, whoami.headers);
  EXPECT_EQ(inner.requests[2].json_body, checkin.json_body);
  ASSERT_EQ(record.calls.size(), 3u);
  EXPECT_EQ(record.calls[0].method, "GET");
  EXPECT_EQ(record.calls[0].path, "/api/whoami");
  EXPECT_EQ(record.calls[0].status, 200);
  EXPECT_EQ(record.calls[0].milliseconds, 1.5);
  EXPECT_EQ(record.calls[1].path, "/api/accounts/7");
  EXPECT_EQ(record.calls[1].status, 404);
  EXPECT_EQ(record.calls[2].status, std::nullopt);
  EXPECT_EQ(record.calls[2].error, "Connection refused");
  // The tokens of the headers are secrets of the run from now on.
  EXPECT_EQ(record.mask("tok-abcdef AGENTID-agent-token-xyz Bearer tok-abcdef"), "*** *** ***");

  // Reads asked for ahead reach the wrapped client; only calls are noted.
  http.prefetch({whoami});
  ASSERT_EQ(inner.prefetches.size(), 1u);
  EXPECT_TRUE(fakes::same_request(inner.prefetches[0].requests.at(0), whoami));
  EXPECT_EQ(record.calls.size(), 3u);
}

TEST(RecordingHttpClientTest, ACallCutShortBySignalIsNotedAndRethrown) {
  struct Interrupted : HttpClient {
    HttpResponse send(const HttpRequest&) override { throw Terminated{15}; }
  } inner;
  RunRecord record;
  RecordingHttpClient http(inner, record, stepping_clock());
  EXPECT_THROW(http.send(request(HttpMethod::post, "https://vault/api/jobs/LoginCheckoutCredentials")),
               Terminated);
  ASSERT_EQ(record.calls.size(), 1u);
  EXPECT_EQ(record.calls[0].error, "cut short by signal 15");
}

TEST(RecordingProcessRunnerTest, NotesClientsAndHelpersMasked) {
  fakes::FakeProcessRunner inner;
  inner.statuses = {5, -9};
  inner.outputs[{"/usr/bin/xfreerdp3", "--version"}] =
      "[WARN] md4 is not available\nThis is FreeRDP version 3.10.3 (n/a)\nmore\n";
  RunRecord record;
  record.add_secret("tok-abcdef");
  RecordingProcessRunner runner(inner, record);

  runner.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, "KEY-MATERIAL");
  EXPECT_EQ(runner.run_for_output({"/usr/bin/xfreerdp3", "--version"}, {}),
            inner.outputs.begin()->second);
  EXPECT_EQ(runner.run({"ssh", "token=tok-abcdef@alice@host"}, Environment{{"SSHPASS", "pw"}}), 5);
  EXPECT_EQ(runner.run({"ssh", "alice@host"}, {}), -9);
  inner.unstartable.insert("/opt/missing");
  EXPECT_THROW(runner.run_for_output({"/opt/missing", "--version"}, {}), Failure);

  // The wrapped runner got everything as given.
  EXPECT_EQ(inner.input_runs[0].input, "KEY-MATERIAL");
  EXPECT_EQ(inner.runs[0].argv[1], "token=tok-abcdef@alice@host");
  EXPECT_EQ(inner.runs[0].env.at("SSHPASS"), "pw");

  ASSERT_EQ(record.runs.size(), 5u);
  EXPECT_EQ(record.runs[0].role, "helper");
  EXPECT_EQ(record.runs[0].result, "done");
  EXPECT_EQ(record.runs[1].result, "printed \"This is FreeRDP version 3.10.3 (n/a)\"");
  EXPECT_EQ(record.runs[2].role, "client");
  EXPECT_EQ(record.runs[2].argv, (std::vector<std::string>{"ssh", "token=***@alice@host"}));
  EXPECT_EQ(record.runs[2].result, "exit 5");
  EXPECT_EQ(record.runs[3].result, "signal 9");
  EXPECT_EQ(record.runs[4].result, "failed: cannot start /opt/missing");
}

// ssh-add's chatter stays out of the log as out of the terminal; a failure's
// first line is kept, masked.
TEST(RecordingProcessRunnerTest, AFailedHelperIsNotedWithItsFirstLine) {
  fakes::FakeProcessRunner inner;
  inner.helper_result = {2, "Could not add tok-abcdef: agent refused operation\nmore\n"};
  RunRecord record;
  record.add_secret("tok-abcdef");
  RecordingProcessRunner runner(inner, record);
  EXPECT_EQ(runner.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, "KEY").status, 2);
  // With status 0 the output is dropped and the entry reads just "done", unlike the failure before
  // it.
  inner.helper_result = {0, "Identity added: (stdin) (vault key)\n"};
  EXPECT_EQ(runner.run_with_ascii_input({"ssh-add", "-t", "10", "-"}, "KEY").status, 0);
  ASSERT_EQ(record.runs.size(), 2u);
  EXPECT_EQ(record.runs[0].result, "exit 2, printed \"Could not add ***: agent refused operation\"");
  EXPECT_EQ(record.runs[1].result, "done");
}

TEST(RecordingProcessRunnerTest, AClientEndedBySignalPassesItOn) {
  struct Signalled : fakes::FakeProcessRunner {
    // The exception leaves run without a status, so the entry reads "ended by signal 15" and not
    // "signal 15", the form used for a negative status.
    int run(const std::vector<std::string>&, const Environment&) override { throw Terminated{15}; }
  } inner;
  RunRecord record;
  RecordingProcessRunner runner(inner, record);
  EXPECT_THROW(runner.run({"ssh", "host"}, {}), Terminated);
  ASSERT_EQ(record.runs.size(), 1u);
  EXPECT_EQ(record.runs[0].result, "ended by signal 15");
}

// Every kind of launch, one note each: what the seam's one method makes of
// the LaunchSpec it was given and of what came back.
TEST(RecordingProcessRunnerTest, EachKindOfLaunchIsNotedAsWhatItIs) {
  struct Answering : ProcessRunner {
    LaunchResult launch(const LaunchSpec&) override {
      return {next.status, next.output};
    }
    bool can_run(const std::string&) override { return true; }
    LaunchResult next;
  } inner;
  struct NoDialogue : TerminalDialogue {
    int drive(Terminal&) override { return 0; }
  } dialogue;
  using Call = std::function<void(ProcessRunner&)>;
  const std::vector<std::string> argv = {"prog", "arg"};
  struct {
    std::string what;
    Call call;
    std::optional<int> status;
    std::string output, role, note;
  } cases[] = {
      {"client", [&](ProcessRunner& r) { r.run(argv, Environment{}); }, 3, "", "client",
       "exit 3"},
      {"terminal emulator that ended",
       [&](ProcessRunner& r) { r.start(argv, {}, -1, [] { return true; }, {}); }, 0, "",
       "client", "exit 0"},
      {"terminal emulator left running",
       [&](ProcessRunner& r) { r.start(argv, {}, -1, [] { return true; }, {}); },
       std::nullopt, "", "client", "left running"},
      {"client on a terminal", [&](ProcessRunner& r) { r.run_on_terminal(argv, {}, dialogue); },
       132, "", "client", "exit 132, password typed at its prompt"},
      {"key helper that failed",
       [&](ProcessRunner& r) { r.run_with_ascii_input(argv, "KEY"); },
       2, "Error tok-abcdef\n", "helper", "exit 2, printed \"Error ***\""},
      {"query", [&](ProcessRunner& r) { r.run_for_output(argv, {}); }, 0, "v1\n", "helper",
       "printed \"v1\""},
      {"answer to input", [&](ProcessRunner& r) { r.run_for_output_with_input(argv, "KEY"); },
       0, "ssh-ed25519 AAAA\n", "helper", "printed its answer"},
      {"answer to input, none", [&](ProcessRunner& r) { r.run_for_output_with_input(argv, "K"); },
       0, "", "helper", "printed nothing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunRecord record;
    record.add_secret("tok-abcdef");
    RecordingProcessRunner runner(inner, record);
    inner.next = {c.status, c.output};
    c.call(runner);
    ASSERT_EQ(record.runs.size(), 1u);
    EXPECT_EQ(record.runs[0].role, c.role);
    EXPECT_EQ(record.runs[0].result, c.note);
  }
}

}  // namespace
}  // namespace gatehop
