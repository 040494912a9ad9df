#include "support/run_record.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "base/text.h"

namespace gatehop {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kCheckinPath = "/api/jobs/CheckinCredentials";

// FreeRDP options whose value is a secret.
constexpr std::string_view kSecretOptions[] = {"/p:", "/gp:", "/pth:", "/gat:", "/password:"};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// "{prefix}{secret}{end}..." → "{prefix}***{end}...", the secret running to
// the first `end` (or to the end of the argument).
bool mask_after(std::string& arg, std::string_view prefix, char end) {
  if (!arg.starts_with(prefix)) return false;
  auto stop = arg.find(end, prefix.size());
  arg.replace(prefix.size(), stop == std::string::npos ? std::string::npos : stop - prefix.size(),
              kMask);
  return true;
}

// Control characters and bytes past ASCII as \xNN: one value stays on its line.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// An argument as a shell would need it, so a command line can be read back.
std::string shell_word(std::string_view arg) {
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return std::string_view("@%+=:,./-_~^*").find(c) != std::string_view::npos ||
           (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (plain) return escaped(arg);
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return escaped(quoted + "'");
}

// By the calendar of <chrono>: gmtime_r would read the time zone file first.
std::string utc_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto millis = floor<milliseconds>(when);
  auto day = floor<days>(millis);
  year_month_day date(day);
  hh_mm_ss time(millis - day);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::string call_result(const RunRecord& record, const VaultCall& call) {
  if (call.status) return std::to_string(*call.status);
  return "no answer (" + escaped(record.mask(call.error)) + ")";
}

std::string checkin_result(const RunRecord& record) {
  // The last one counts: an earlier attempt may have been repeated.
  auto last = std::find_if(record.calls.rbegin(), record.calls.rend(), [](const VaultCall& c) {
    return c.path.ends_with(kCheckinPath);
  });
  if (last == record.calls.rend()) return "none";
  if (last->status == 200) return "done (200)";
  return "failed, " + (last->status ? "status " + std::to_string(*last->status) : call_result(record, *last));
}

}  // namespace

void RunRecord::add_secret(std::string_view secret) {
  if (secret.size() < kShortestMaskedSecret) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  // Longest first, so that no shorter secret inside a longer one leaves part
  // of the longer one behind.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const Secret& a, const Secret& b) { return a.size() > b.size(); });
}

std::string RunRecord::mask(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) replace_all(out, secret.text(), kMask);
  return out;
}

std::vector<std::string> RunRecord::mask_argv(const std::vector<std::string>& argv) const {
  std::vector<std::string> out;
  for (const auto& original : argv) {
    std::string arg = mask(original);
    bool masked = mask_after(arg, "token=", '@') || mask_after(arg, "/u:token~", '%');
    for (auto option : kSecretOptions) {
      if (!masked) masked = mask_after(arg, option, '\0');
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::string url_path(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto slash = url.find_first_of("/?#", start);
  if (slash == std::string_view::npos || url[slash] != '/') return "/";
  auto end = url.find_first_of("?#", slash);
  return std::string(url.substr(slash, end == std::string_view::npos ? end : end - slash));
}

std::string process_result(int status) {
  return status < 0 ? "signal " + std::to_string(-status) : "exit " + std::to_string(status);
}

std::string format_run_record(const RunRecord& r) {
  std::string out;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on long
  // chains of operator+ that begin with a literal.
  auto line = [&out](std::initializer_list<std::string_view> pieces) {
    for (auto piece : pieces) out.append(piece);
    out.push_back('\n');
  };
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : escaped(s); };
  line({utc_time(r.started), " gatehop_linux ", escaped(r.version), ", pid ",
        std::to_string(r.pid), ", ", std::to_string(r.arguments),
        r.arguments == 1 ? " argument" : " arguments"});
  line({"  vault: ", or_dash(r.subject.origin)});
  line({"  account: ", or_dash(r.subject.account_id)});
  line({"  target: ", or_dash(r.subject.target_id)});
  // Calls and runs interleaved as they happened.
  auto call = r.calls.begin();
  auto run = r.runs.begin();
  while (call != r.calls.end() || run != r.runs.end()) {
    if (run == r.runs.end() || (call != r.calls.end() && call->order <= run->order)) {
      char duration[32];
      std::snprintf(duration, sizeof duration, "%.1f ms", call->milliseconds);
      line({"  call: ", escaped(call->method), " ", escaped(call->path), " -> ",
            call_result(r, *call), " in ", duration});
      ++call;
    } else {
      std::string command;
      for (const auto& arg : r.mask_argv(run->argv)) command.append(" ").append(shell_word(arg));
      line({"  ", run->role, ":", command, " -> ", escaped(r.mask(run->result))});
      ++run;
    }
  }
  line({"  check-in: ", checkin_result(r)});
  line({"  status: ", r.exit_status ? std::to_string(*r.exit_status) : std::string("-"), " (",
        escaped(r.mask(r.outcome)), ")"});
  out.push_back('\n');
  return out;
}

}  // namespace gatehop
