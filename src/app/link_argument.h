// How the link reaches a run, and the link taken out of the process's
// arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.h"

namespace gatehop {

// The options of runs that take their link another way than as the argument.
// `gatehop_linux --link-file PATH`: a run handed over to a terminal
// (terminal_handover.h). `gatehop_linux --link-stdin`: a run the session-bus
// service started, which writes the link into its standard input.
inline constexpr std::string_view kLinkFileOption = "--link-file";
inline constexpr std::string_view kLinkStdinOption = "--link-stdin";
// `gatehop_linux --detach LINK`: the desktop entry's Exec line, for openers
// that start it (xdg-open outside a known desktop) and wait for it to end.
inline constexpr std::string_view kDetachOption = "--detach";

enum class LinkSource { argument, handed_over_file, standard_input };

struct LinkRequest {
  LinkSource source = LinkSource::argument;
  const char* value = nullptr;  // the argument, or the hand-over's file
};

// Where the arguments say the link is; nothing when they name no link (the
// fatal error "invalid argument").
std::optional<LinkRequest> link_request(int argc, char** argv);

// The link written into `fd` (a pipe) until its writer closed it: one line
// (a final line end is dropped), at most `max_size` bytes, no NUL. Throws
// FatalError otherwise; what was read is wiped.
Secret read_link_from(int fd, std::size_t max_size);

// Copies the argument and overwrites its bytes in place: a plain link holds
// the access token in the clear, and the arguments stay readable by every
// local user in /proc/PID/cmdline for as long as the session runs. The copy
// is wiped when this goes.
class LinkArgument {
 public:
  explicit LinkArgument(char* argument);
  // A link that came by another way than the command line (a hand-over).
  explicit LinkArgument(std::string&& link) : text_(std::move(link)) {}
  explicit LinkArgument(Secret link) : text_(std::move(link)) {}
  LinkArgument(const LinkArgument&) = delete;
  LinkArgument& operator=(const LinkArgument&) = delete;

  const std::string& text() const { return text_.text(); }

 private:
  Secret text_;
};

}  // namespace gatehop
