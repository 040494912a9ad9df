// An SSH session in a terminal, however the desktop started the launcher.
//
// ssh and sshpass talk to the user through a terminal. Desktops that open a
// link start the launcher without one (xdg-utils 1.2 and GLib's launchers
// alike, whatever the desktop entry says), so a launcher without a terminal
// starts itself again in the user's terminal emulator for an SSH login. The
// link goes over in a file only the user can read, in a folder of its own:
// never on a command line or in an environment, where the terminal and
// everything it starts would carry it for the whole session. RDP needs no
// terminal and stays where it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "session/command.h"

namespace gatehop {

// The launcher's option for a run started by a hand-over:
// `gatehop_linux --link-file PATH`.
inline constexpr std::string_view kLinkFileOption = "--link-file";

// Thrown once the run goes on in a terminal: this one ends with status 0.
struct HandedOver {};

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
  TerminalHandover(ProcessRunner& processes, LaunchSituation situation);

  // Whether an SSH login of this run would go to a terminal emulator: no
  // terminal, a graphical session (DISPLAY or WAYLAND_DISPLAY), not a
  // handed-over run, and not turned off (GATEHOP_TERMINAL=none).
  bool wanted() const;

  // Starts the launcher again in the first terminal emulator that runs, with
  // `link` in a private file: true once one did. False when none is installed
  // or every one failed before it took the link; the login then stays here.
  bool hand_over(const std::string& link);

 private:
  ProcessRunner& processes_;
  LaunchSituation situation_;
};

// The link a hand-over left at `path`, which must be this user's private file
// ("link", mode 0600) in a private folder ("gatehop-link.*", mode 0700) of
// its own; the file and the folder are removed. Throws FatalError otherwise.
std::string take_handed_over_link(const std::string& path);

// The login command of a desktop run: an SSH login without a terminal is
// handed over before anything is checked out, so the run in the terminal is
// the one that checks out (and checks in).
class DesktopLinuxCommand : public LinuxCommand {
 public:
  DesktopLinuxCommand(HttpClient& http, ProcessRunner& processes, Dialogs& dialogs,
                      TerminalHandover& handover, const std::string& link)
      : LinuxCommand(http, processes, dialogs), handover_(handover), link_(link) {}
  // `link` is held by reference (a secret is not copied): it must outlive this.
  DesktopLinuxCommand(HttpClient&, ProcessRunner&, Dialogs&, TerminalHandover&,
                      const std::string&&) = delete;

 protected:
  void refuse_before_checkout() override;

 private:
  TerminalHandover& handover_;
  const std::string& link_;
};

}  // namespace gatehop
