// A ProcessRunner that starts nothing: it records what would have run.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "session/process.h"

namespace gatehop::fakes {

class FakeProcessRunner : public ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    Environment env;      // the client's environment
    Environment own_env;  // the launcher's own environment at that moment
  };
  struct InputRun {
    std::vector<std::string> argv;
    std::string input;
  };

  int run(const std::vector<std::string>& argv, const Environment& env) override {
    runs.push_back({argv, env, current_environment()});
    events.push_back("run " + argv.front());
    if (statuses.empty()) return 0;
    int status = statuses.front();
    statuses.pop_front();
    return status;
  }

  void run_with_ascii_input(const std::vector<std::string>& argv,
                            const std::string& input) override {
    input_runs.push_back({argv, input});
    events.push_back("input " + argv.front());
  }

  std::vector<Run> runs;
  std::vector<InputRun> input_runs;
  std::vector<std::string> events;  // both kinds, in order
  std::deque<int> statuses;         // exit statuses for run(); 0 once empty
};

}  // namespace gatehop::fakes
