// The private file that hands a desktop run's link to the run in a terminal
// (app/terminal_handover.h), with the vault's answers the first run read.
//
// "link" (0600) in a folder of its own ("gatehop-link.XXXXXX", 0700) in the
// user's runtime folder, or in /tmp when there is none: never a command line
// or an environment, where the terminal and everything it starts would carry
// the link for the whole session.
#pragma once

#include <string>

#include "base/process.h"

namespace gatehop {

// What a hand-over file holds.
struct HandoverContent {
  std::string link;
  std::string answers;  // vault/kept_answers.h's text, "" for none
};

// The file of one hand-over, removed when this goes unless the run in the
// terminal took it.
class HandoverFile {
 public:
  // Writes `link` and, when both fit in a small file, `answers`. Throws
  // Failure when the file cannot be made.
  HandoverFile(const std::string& link, const std::string& answers, const Environment& env);
  ~HandoverFile();
  HandoverFile(const HandoverFile&) = delete;
  HandoverFile& operator=(const HandoverFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // Whether the run in the terminal has taken it (the file is gone).
  bool taken() const;

 private:
  void remove();

  std::string dir_;
  std::string path_;
};

// What a hand-over left at `path`, which must be this user's private file
// ("link", mode 0600) in a private folder ("gatehop-link.*", mode 0700) of
// its own; the file and the folder are removed. Throws FatalError otherwise.
HandoverContent take_handover_file(const std::string& path);

// Whether `path` has the form of a hand-over file (a run's journal lists
// one while the run in the terminal has not taken it).
bool is_handover_file(const std::string& path);

// Removes a hand-over file that a run which is gone left behind, with its
// folder: only when it is this user's private one, as taking it requires.
void remove_left_handover_file(const std::string& path);

}  // namespace gatehop
