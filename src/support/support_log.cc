#include "support/support_log.h"

#include <unistd.h>

#include "base/debug.h"
#include "base/state_folder.h"
#include "base/version.h"
#include "config/vault_origins.h"
#include "session/command.h"
#include "support/log_file.h"

namespace gatehop {

SupportLog::SupportLog(int arguments) {
  record_.started = std::chrono::system_clock::now();
  record_.version = kLauncherVersion;
  record_.pid = getpid();
  record_.arguments = arguments;
}

void SupportLog::note_command(const Command& command) noexcept {
  try {
    record_.subject = command.subject();
    // An origin alone: a vault URL that cannot be read as one may carry a
    // user and password before its host.
    if (!origin_of_url(record_.subject.origin)) record_.subject.origin.clear();
  } catch (...) {
  }
}

void SupportLog::end(int exit_status, const std::string& outcome) {
  record_.exit_status = exit_status;
  record_.outcome = outcome;
}

void SupportLog::write() noexcept {
  if (written_) return;
  written_ = true;
  try {
    std::string problem = append_to_log(state_folder_path(), format_run_record(record_));
    if (!problem.empty()) debug_line("support log not written: " + problem);
  } catch (...) {
  }
}

}  // namespace gatehop
