#include "rdp/password_dialogue.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "base/debug.h"
#include "base/failure.h"
#include "base/text.h"

namespace gatehop {
namespace {

using std::chrono::milliseconds;

// The client's prompts, exactly as FreeRDP 2 (2.11) and 3 (3.10) write
// them. A prompt counts only as the last thing the client wrote, at the start
// of its line, with the client then waiting for the answer: the certificate's
// names, which the server picks, are printed before the question and may hold
// any of these texts, line ends included.
constexpr std::string_view kCertificateQuestion = "Do you trust the above certificate? (Y/T/N) ";
constexpr std::string_view kFreeRdp2Password = "Password: ";
constexpr std::string_view kFreeRdp3Password = "Password:        ";
// FreeRDP 3 asks for a domain when the login name has none and no "/d:" is
// given, after the certificate answer or first when the certificate is known;
// FreeRDP 2 when the login name did not come from "/u:".
constexpr std::string_view kFreeRdp2Domain = "Domain:   ";
constexpr std::string_view kFreeRdp3Domain = "Domain:          ";
constexpr std::string_view kAuthFailure = "Authentication failure";
// What FreeRDP 2 and 3 print for a wrong password (neither says
// "Authentication failure"), and their exit status then.
constexpr std::string_view kAuthFailedError = "ERRCONNECT_AUTHENTICATION_FAILED";
constexpr int kClientAuthFailedStatus = 132;

// How long a client told "N" gets to leave by itself, printing what it has
// to say, before it is hung up on.
constexpr milliseconds kRefusalGrace{500};
// How long a client whose terminal side has closed gets to exit before its
// status is taken as unknown.
constexpr milliseconds kExitGrace{2000};

// The command line as the debug trace shows it: every element with its
// whitespace and quotes escaped, so it splits back into the same arguments.
// A gateway token in the login name ("token~{token}%{name}") is masked.
[[maybe_unused]] std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::string element : argv) {
    if (auto token = element.find("token~"); token != std::string::npos) {
      auto end = element.find('%', token);
      element.replace(token + 6, end == std::string::npos ? end : end - token - 6, "***");
    }
    if (!line.empty()) line.push_back(' ');
    for (char c : element) {
      bool separates = std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"';
      if (separates) line.push_back('\\');
      line.push_back(c);
    }
  }
  return line;
}

int communication_error(const Terminal& client) {
  if constexpr (kDebugBuild) debug_line("expected Password last response: " + client.pending());
  return kDialogueCommunicationError;
}

}  // namespace

std::string unescape_backslashes(const std::string& element) {
  // Room for all of it first: an element that carries the token (the login
  // name) leaves no shorter buffer behind as it grows.
  std::string out;
  out.reserve(element.size());
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out.push_back(element[i]);
  }
  return out;
}

namespace {

// FreeRDP's prompt script: the domain when asked, the certificate question
// put to the user, the password, and a watch for its refusal.
class RdpPasswordDialogue : public TerminalDialogue {
 public:
  RdpPasswordDialogue(const std::string& password, Dialogs& dialogs, const std::string& domain,
                      const DialogueTimeouts& timeouts)
      : password_(password), dialogs_(dialogs), domain_(domain), timeouts_(timeouts) {}

  int drive(Terminal& client) override {
    const std::vector<std::string_view> password_prompts = {kFreeRdp2Password, kFreeRdp3Password};
    std::vector<std::string_view> first_prompts = password_prompts;
    first_prompts.push_back(kCertificateQuestion);
    auto first = wait_answering_domain(client, first_prompts, timeouts_.first);
    if (first.event != Event::kMatched) return communication_error(client);

    if (first.pattern == kCertificateQuestion) {
      // The client sits at its question while the window is up: no output is
      // read and no time-out runs until the user has answered.
      std::string answer = dialogs_.ask_certificate();
      client.send(answer + "\n");
      if (answer == "N") {
        client.wait_for({}, kRefusalGrace);
        return 0;
      }
      auto second = wait_answering_domain(client, password_prompts, timeouts_.second);
      if (second.event != Event::kMatched) return communication_error(client);
    }

    // Two writes rather than one joined copy: no extra buffer holds the
    // password, and the terminal hands the client the line only at "\n".
    client.send(password_);
    client.send("\n");

    auto after = client.wait_for({kAuthFailure, kAuthFailedError}, timeouts_.after_password);
    if (after.event == Event::kMatched) return kDialogueAuthFailure;
    if (after.event == Event::kEnd) {
      // The client gave up soon after the password: its own status tells a
      // refused password from a connection that failed.
      auto status = client.exit_status_within(kExitGrace);
      return status == kClientAuthFailedStatus ? kDialogueAuthFailure
                                               : kDialogueCommunicationError;
    }
    client.wait_for_exit();
    return 0;
  }

 private:
  using Event = Terminal::Event;

  // The domain prompt may come at any point before the password. It is
  // answered once, and the wait it interrupted starts over, since the client
  // has only now been told what it needed to go on.
  Terminal::WaitResult wait_answering_domain(Terminal& client,
                                              const std::vector<std::string_view>& prompts,
                                              milliseconds timeout) {
    for (;;) {
      std::vector<std::string_view> watched = prompts;
      if (!domain_answered_) {
        watched.push_back(kFreeRdp2Domain);
        watched.push_back(kFreeRdp3Domain);
      }
      auto result = client.wait_for_prompt(watched, timeout, timeouts_.settle);
      bool domain_prompt = result.pattern == kFreeRdp2Domain || result.pattern == kFreeRdp3Domain;
      if (result.event != Event::kMatched || !domain_prompt) return result;
      client.send(domain_ + "\n");
      domain_answered_ = true;
    }
  }

  const std::string& password_;
  Dialogs& dialogs_;
  const std::string& domain_;
  const DialogueTimeouts& timeouts_;
  bool domain_answered_ = false;
};

}  // namespace

int communicate_password(ProcessRunner& processes, const std::vector<std::string>& argv,
                         LaunchEnvironment env, const std::string& password,
                         const std::string& domain, Dialogs& dialogs,
                         const DialogueTimeouts& timeouts) {
  if constexpr (kDebugBuild) {
    debug_line(command_line(argv));
    debug_pause("ENTER to continue");
  }
  // Typed as one line: a line end in it would answer the prompts after it.
  if (domain.find_first_of("\r\n") != std::string::npos) {
    throw Failure("the domain holds a line end");
  }
  RdpPasswordDialogue dialogue(password, dialogs, domain, timeouts);
  return processes.run_on_terminal(argv, std::move(env), dialogue);
}

}  // namespace gatehop
