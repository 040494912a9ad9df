// The journal of runs: what each run of this user may leave behind if it is
// killed before its clean-up (an exclusive checkout, its private files), so
// that a later run can check the account in and remove the files.
//
// One small JSON file per run, "<pid>-<start time>.json", in a folder only
// the user can enter ($XDG_STATE_HOME/vexo/runs, ~/.local/state/vexo/runs by
// default). It holds no secret: the vault origin, the account and target ids,
// the run's process and the paths of its files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace gatehop {

// What a run is about, named alike by its journal entry and by the support
// log: the vault's origin ("scheme://host:port"; the link's vault URL itself
// when it cannot be read so), the account and the target ("" for none).
struct RunSubject {
  std::string origin;
  std::string account_id;
  std::string target_id;
};

struct JournalEntry {
  pid_t pid = 0;
  unsigned long long start = 0;  // the process's start time, ticks after boot
  RunSubject subject;
  // An exclusive checkout was asked for and is not known to be checked in.
  bool holds = false;
  std::vector<std::string> files;

  // Nothing left to clean up after the run.
  bool empty() const { return !holds && files.empty(); }
};

// The start time of process `pid` as the kernel counts it, or nothing when no
// such process runs. A pid that was reused has another start time.
std::optional<unsigned long long> process_start_time(pid_t pid);

// Whether the run that wrote `record` is still running.
bool run_is_live(const JournalEntry& record);

class RunJournal {
 public:
  // The journal in `dir`, a folder in the private state folder: both are
  // checked as the support log's folder is (the user's own, made private,
  // no symbolic link followed); nothing is made until something is written.
  explicit RunJournal(std::string dir);

  // The state folder's runs/ ($XDG_STATE_HOME/vexo/runs, or
  // ~/.local/state/vexo/runs); "" where there is no state folder (no home),
  // and a journal in "" keeps nothing.
  static std::string default_dir();

  // A record of this process (pid and start time filled in).
  static JournalEntry record_of_this_run();

  // Writes `record` as its run's entry, replacing the last one atomically;
  // removes the entry when nothing is left in it. An id beyond a sane
  // length is left out (an account's with its hold). False when the folder
  // or the file could not be written, or the entry would be larger than a
  // reader takes: the journal helps after a crash, and a run goes on
  // without it.
  bool save(const JournalEntry& record) const;

  // Deletes the entry of `record`'s run.
  void forget(const JournalEntry& record) const;

  // Every readable entry; a file that is not a well-formed entry is skipped.
  std::vector<JournalEntry> entries() const;

  const std::string& dir() const { return dir_; }

 private:
  static std::string name_of(const JournalEntry& record);

  std::string dir_;
};

}  // namespace gatehop
