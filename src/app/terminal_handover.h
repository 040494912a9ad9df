// An SSH session in a terminal, however the desktop started the launcher.
//
// ssh and sshpass talk to the user through a terminal. Desktops that open a
// link start the launcher without one (xdg-utils 1.2 and GLib's launchers
// alike, whatever the desktop entry says), so a launcher without a terminal
// starts itself again in the user's terminal emulator for an SSH login. The
// link goes over in a file only the user can read, in a folder of its own:
// never on a command line or in an environment, where the terminal and
// everything it starts would carry it for the whole session. RDP needs no
// terminal and stays where it is. The first run ends as soon as the run in
// the terminal has taken the link, so whatever opened the link (xdg-open
// waits for its handler) is gone before the session starts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/link_argument.h"
#include "base/process.h"
#include "session/command.h"
#include "session/handover_file.h"
#include "vault/kept_answers.h"

namespace gatehop {

// How this run was started, as the hand-over judges it.
struct LaunchSituation {
  bool has_terminal = false;  // standard input and output are terminals
  bool handed_over = false;   // started by a hand-over: never hands over again
  Environment env;            // the launcher's environment
  std::string launcher;       // this program's file

  static LaunchSituation current(bool handed_over);
};

// A terminal emulator and the arguments that come before the command it runs.
struct TerminalEmulator {
  std::string program;
  std::vector<std::string> before_command;
};

// Tried in this order: the desktop's own choice (xdg-terminal-exec), Debian's
// alternative, then common emulators by name.
const std::vector<TerminalEmulator>& terminal_emulators();

class TerminalHandover {
 public:
  // How long an emulator may take to start the run that takes the link.
  static constexpr std::chrono::milliseconds kTakeLimit{20000};

  TerminalHandover(ProcessRunner& processes, LaunchSituation situation,
                   std::chrono::milliseconds take_limit = kTakeLimit);

  // Whether an SSH login of this run would go to a terminal emulator: no
  // terminal, a graphical session (DISPLAY or WAYLAND_DISPLAY), not a
  // handed-over run, and not turned off (GATEHOP_TERMINAL=none).
  bool wanted() const;

  // Starts the launcher again in the first terminal emulator that runs, with
  // `link` and the vault's `answers` in a private file (`noted` is told its
  // path once it is made), and returns true as soon as the run in the
  // terminal has taken the file: the emulator is not waited for. False when
  // none is installed or every one failed before it took the link; the login
  // then stays here. An emulator that started but whose run did not take the
  // link within the take limit is a fatal error; the file is removed.
  bool hand_over(const std::string& link, const std::string& answers = "",
                 const std::function<void(const std::string&)>& noted = {});

 private:
  ProcessRunner& processes_;
  LaunchSituation situation_;
  std::chrono::milliseconds take_limit_;
};

// The link a hand-over left at `path` (session/handover_file.h); the file and
// its folder are removed. Throws FatalError when it is not a private one.
inline HandoverContent take_handed_over_link(const std::string& path) {
  return take_handover_file(path);
}

// The step of a desktop run between reading the records and the checkout:
// an SSH login of `command` (its records read) without a terminal goes to the
// terminal before anything is checked out, so that the run there is the one
// that checks out (and checks in). `answers`, when given, keeps the vault's
// answers this run read, which go over with the link. True when the run in
// the terminal has taken the link: this run then ends with status 0.
bool hand_over_login(LinuxCommand& command, TerminalHandover& handover, const std::string& link,
                     const AnswerKeepingHttpClient* answers = nullptr);

}  // namespace gatehop
