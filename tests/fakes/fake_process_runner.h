// A ProcessRunner that starts nothing: it records what would have run.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/process.h"

namespace gatehop::fakes {

class FakeProcessRunner : public ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    Environment env;      // the client's environment
    Environment own_env;  // the launcher's own environment at that moment
  };
  // A client run on a terminal, as the dialogue would have answered it.
  struct TerminalRun {
    std::vector<std::string> argv;
    Environment env;
    std::string password;            // what the dialogue types at the prompt
    std::optional<std::string> certificate_answer;  // when the client asked
  };
  struct InputRun {
    std::vector<std::string> argv;
    std::string input;
  };

  int run(const std::vector<std::string>& argv, const Environment& env) override {
    runs.push_back({argv, env, current_environment()});
    events.push_back("run " + argv.front());
    clients.push_back(argv.front());
    return next_status();
  }

  // Acts as a client that asks about its certificate first (when
  // `certificate_question` is set) and then for its password.
  int run_on_terminal(const std::vector<std::string>& argv, const Environment& env,
                      TerminalDialogue& dialogue) override {
    events.push_back("terminal " + argv.front());
    clients.push_back(argv.front());
    TerminalRun run{argv, env, "", std::nullopt};
    if (certificate_question) run.certificate_answer = dialogue.ask_certificate();
    if (!run.certificate_answer || *run.certificate_answer != "N") run.password = dialogue.password();
    terminal_runs.push_back(std::move(run));
    return next_status();
  }

  HelperResult run_with_ascii_input(const std::vector<std::string>& argv,
                                    const std::string& input) override {
    input_runs.push_back({argv, input});
    events.push_back("input " + argv.front());
    return helper_result;
  }

  // A started program (a terminal emulator) is a run that ends at once:
  // a subclass's run() says what it did.
  std::optional<int> start(const std::vector<std::string>& argv, const Environment& env, int,
                           const std::function<bool()>&, std::chrono::milliseconds) override {
    return run(argv, env);
  }

  std::string run_for_output(const std::vector<std::string>& argv,
                             const Environment& env) override {
    output_runs.push_back({argv, env, current_environment()});
    events.push_back("output " + argv.front());
    if (unstartable.count(argv.front())) throw Failure("cannot start " + argv.front());
    auto answer = outputs.find(argv);
    return answer == outputs.end() ? output : answer->second;
  }

  std::string run_for_output_with_input(const std::vector<std::string>& argv,
                                        const std::string& input) override {
    input_output_runs.push_back({argv, input});
    events.push_back("input and output " + argv.front());
    return input_output;
  }

  bool can_run(const std::string& path) override {
    return missing_programs.find(path) == missing_programs.end();
  }

  std::vector<Run> runs;
  std::vector<TerminalRun> terminal_runs;
  std::vector<std::string> clients;  // argv[0] of run() and run_on_terminal(), in order
  std::vector<InputRun> input_runs;
  std::vector<InputRun> input_output_runs;
  std::vector<Run> output_runs;
  std::vector<std::string> events;  // every kind, in order
  std::deque<int> statuses;  // exit statuses for run() and run_on_terminal(); 0 once empty
  bool certificate_question = false;  // whether a client on a terminal asks one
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
};

}  // namespace gatehop::fakes
