// A ProcessRunner that starts nothing: it records what would have run, and
// plays a scripted client for a dialogue on a terminal.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/process.h"
#include "fakes/scripted_terminal.h"

namespace gatehop::fakes {

class FakeProcessRunner : public ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    Environment env;      // the client's environment
    Environment own_env;  // the launcher's own environment at that moment
  };
  // A client run on a terminal, as the dialogue answered it.
  struct TerminalRun {
    std::vector<std::string> argv;
    Environment env;
    std::string password;            // what was typed at the password prompt
    std::optional<std::string> certificate_answer;  // when the client asked
    std::vector<ScriptedTerminal::Answer> answers;  // every prompt and what was typed there
  };
  struct InputRun {
    std::vector<std::string> argv;
    std::string input;
  };

  LaunchResult launch(const LaunchSpec& spec) override {
    const std::vector<std::string>& argv = spec.argv;
    if (spec.in == Stream::kTerminal) return {run_on_scripted_terminal(spec), ""};
    if (spec.in == Stream::kInput && spec.err == Stream::kCapture) {
      input_runs.push_back({argv, spec.input.text()});
      events.push_back("input " + argv.front());
      return {helper_result.status, helper_result.output};
    }
    if (spec.in == Stream::kInput) {
      input_output_runs.push_back({argv, spec.input.text()});
      events.push_back("input and output " + argv.front());
      return {0, input_output};
    }
    if (spec.out == Stream::kCapture) {
      output_runs.push_back({argv, resolve_environment(spec.env), current_environment()});
      events.push_back("output " + argv.front());
      if (unstartable.count(argv.front())) throw Failure("cannot start " + argv.front());
      auto answer = outputs.find(argv);
      return {0, answer == outputs.end() ? output : answer->second};
    }
    // A started program (a terminal emulator) is a run that ends at once:
    // a subclass's run() says what it did.
    return {run(argv, resolve_environment(spec.env)), ""};
  }

  // A client with the launcher's streams, and a started program.
  virtual int run(const std::vector<std::string>& argv, const Environment& env) {
    runs.push_back({argv, env, current_environment()});
    events.push_back("run " + argv.front());
    clients.push_back(argv.front());
    return next_status();
  }

  bool can_run(const std::string& path) override {
    return missing_programs.find(path) == missing_programs.end();
  }

  std::vector<Run> runs;
  std::vector<TerminalRun> terminal_runs;
  std::vector<std::string> clients;  // argv[0] of client runs, on a terminal or not, in order
  std::vector<InputRun> input_runs;
  std::vector<InputRun> input_output_runs;
  std::vector<Run> output_runs;
  std::vector<std::string> events;  // every kind, in order
  // Exit statuses of client runs; 0 once empty. A client on a terminal ends
  // with it after its password (0: its session runs).
  std::deque<int> statuses;
  // A client on a terminal asks about its certificate first, then for its
  // password (FreeRDP 2's prompts), unless `terminal_script` says otherwise.
  bool certificate_question = false;
  std::optional<std::vector<ScriptedTerminal::Step>> terminal_script;
  std::string output;               // what run_for_output() returns
  // run_for_output()'s answers for given command lines, in place of `output`.
  std::map<std::vector<std::string>, std::string> outputs;
  std::set<std::string> unstartable;  // programs run_for_output() cannot start
  std::string input_output;         // what run_for_output_with_input() returns
  HelperResult helper_result;       // what run_with_ascii_input() returns
  std::set<std::string> missing_programs;  // paths can_run() denies

 private:
  int next_status() {
    if (statuses.empty()) return 0;
    int status = statuses.front();
    statuses.pop_front();
    return status;
  }

  int run_on_scripted_terminal(const LaunchSpec& spec) {
    events.push_back("terminal " + spec.argv.front());
    clients.push_back(spec.argv.front());
    std::vector<ScriptedTerminal::Step> script;
    if (terminal_script) {
      script = *terminal_script;
    } else {
      if (certificate_question) script.push_back({std::string(kFreeRdpCertificateQuestion), true});
      script.push_back({"Password: ", true});
    }
    ScriptedTerminal terminal(std::move(script), next_status());
    int status = spec.dialogue->drive(terminal);
    TerminalRun run{spec.argv, resolve_environment(spec.env), "", std::nullopt, terminal.answers()};
    for (const auto& answer : terminal.answers()) {
      if (answer.prompt == kFreeRdpCertificateQuestion) {
        run.certificate_answer = answer.typed.substr(0, answer.typed.find('\n'));
      } else if (answer.prompt.starts_with("Password:")) {
        run.password = answer.typed.substr(0, answer.typed.find('\n'));
      }
    }
    terminal_runs.push_back(std::move(run));
    return status;
  }
};

}  // namespace gatehop::fakes
