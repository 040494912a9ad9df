#include "app/detached_run.h"

#include <chrono>
#include <exception>
#include <string_view>

#include "app/errors.h"
#include "app/link_argument.h"
#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/secret.h"

namespace gatehop {

int start_detached_run(char* argument, ProcessRunner& processes, const std::string& launcher) {
  LinkArgument link(argument);
  try {
    if (launcher.empty()) throw Failure("the launcher's own path is unknown");
    LaunchSpec spec;
    spec.argv = {launcher, std::string(kLinkStdinOption)};
    spec.in = Stream::kInput;
    spec.input = Secret(std::string_view(link.text()));
    spec.new_session = true;
    // Not waited for: the pipe holds the link for it (a link is at most
    // what a pipe holds), and it reports its own errors.
    spec.limit = std::chrono::milliseconds{0};
    spec.leave_running = [] { return false; };
    processes.launch(spec);
    return 0;
  } catch (const std::exception& e) {
    show_fatal_error(FatalError{std::string("the launcher could not start its run: ") + e.what()});
    return 1;
  }
}

}  // namespace gatehop
