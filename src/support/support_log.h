// The support log of one link run: what the run learns about itself on the
// way (through the recording seams and the calls below), and the one append
// at its end.
#pragma once

#include <string>
#include <vector>

#include "support/recording_seams.h"
#include "support/run_record.h"

namespace gatehop {

class Command;

class SupportLog {
 public:
  // `arguments`: how many arguments the launcher got (never their text).
  explicit SupportLog(int arguments);

  // What the recording seams write into.
  RunRecord& record() { return record_; }
  const RunRecord& record() const { return record_; }

  // The vault's origin and the ids, as far as the command has learnt them.
  void note_command(const Command& command) noexcept;
  // How the run ends; the last call counts.
  void end(int exit_status, const std::string& outcome);
  // Appends the block to the log file in the state folder, once; later calls
  // do nothing. Never throws: a log that cannot be written changes nothing
  // of the run.
  void write() noexcept;

 private:
  RunRecord record_;
  bool written_ = false;
};

}  // namespace gatehop
