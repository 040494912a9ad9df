// Typing a checked-out password into the RDP client's own prompt through a
// pseudo-terminal, and putting its certificate question to the user.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "gui/dialogs.h"

namespace gatehop {

inline constexpr int kDialogueAuthFailure = 132;
inline constexpr int kDialogueCommunicationError = 1002;

struct DialogueTimeouts {
  std::chrono::milliseconds first{3000};     // until the password prompt or the certificate question
  std::chrono::milliseconds second{3000};    // until the password prompt after a certificate answer
  std::chrono::milliseconds after_password{5000};  // watching for "Authentication failure"
  // How long the client stays quiet after a prompt before the prompt counts.
  // The client writes each line of what it prints before a prompt (the
  // certificate's names, which may hold a prompt's text and line ends) whole,
  // so the rest of a line follows its start within microseconds even when
  // the terminal splits it; a real prompt is followed by nothing until it is
  // answered. 100 ms covers several scheduler slices of a loaded machine and
  // adds that much per prompt to a login.
  std::chrono::milliseconds settle{100};
};

// Each element with a backslash before another character dropped (so a
// double backslash becomes one) and a backslash at the very end kept.
std::string unescape_backslashes(const std::string& element);

// Runs `argv` with `env` through `processes` under a pseudo-terminal
// (ProcessRunner::run_on_terminal; the client's output is copied to standard
// output), and drives the dialogue: 0, kDialogueAuthFailure or
// kDialogueCommunicationError. FreeRDP's prompts count only where the client
// waits at them (Terminal::wait_for_prompt); nothing but the user's answer
// is typed at the certificate question. A domain prompt is answered with
// `domain` (an empty line for none). A wrong password is told by
// "Authentication failure" or FreeRDP's ERRCONNECT_AUTHENTICATION_FAILED,
// or by the client's exit status 132 when it ends soon after the password.
// Throws Failure when the client cannot be started, the domain holds a line
// end or the certificate window cannot be shown. A client whose session runs
// is waited for; on every other way out it is ended and reaped.
int communicate_password(ProcessRunner& processes, const std::vector<std::string>& argv,
                         LaunchEnvironment env, const std::string& password,
                         const std::string& domain, Dialogs& dialogs,
                         const DialogueTimeouts& timeouts = {});

}  // namespace gatehop
