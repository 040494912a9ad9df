#include "session/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/private_folder.h"
#include "base/state_folder.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

using Json = nlohmann::json;

// One limit for what an entry may take, written and read: an entry that
// would not be read back is not written. Paths of the run's files are short
// (they are made in the user's configuration folder); an id longer than
// kMaxIdBytes is left out of the entry (the account's, and with it the
// hold: no later run could check it in from an entry it cannot read).
constexpr std::size_t kMaxEntryBytes = 16 * 1024;
constexpr std::size_t kMaxIdBytes = 1024;

// Field 22 of /proc/PID/stat, counted after the command's closing
// parenthesis: the command itself may hold spaces and parentheses.
std::optional<unsigned long long> start_time_from_stat(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  // Fields 3 (state) to 22 (starttime): 20 fields after the parenthesis.
  for (int field = 3; field <= 22; ++field) {
    pos = stat.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    auto end = stat.find(' ', pos);
    if (field == 22) {
      char* stop = nullptr;
      std::string text = stat.substr(pos, end == std::string::npos ? end : end - pos);
      unsigned long long value = std::strtoull(text.c_str(), &stop, 10);
      if (text.empty() || *stop != '\0') return std::nullopt;
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<JournalEntry> record_from_json(const std::string& text) {
  try {
    Json j = Json::parse(text);
    JournalEntry r;
    r.pid = j.at("pid").get<pid_t>();
    r.start = j.at("start").get<unsigned long long>();
    r.subject.origin = j.at("origin").get<std::string>();
    r.subject.account_id = j.at("account").get<std::string>();
    r.subject.target_id = j.at("target").get<std::string>();
    r.holds = j.at("holds").get<bool>();
    r.files = j.at("files").get<std::vector<std::string>>();
    if (r.pid <= 0) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The journal's folder, opened (and made when missing, with the folder above
// it) and checked as the support log's folder is: the user's own, 0700, no
// symbolic link followed. With `make` false, a missing folder gives nothing.
UniqueFd open_journal_folder(const std::string& dir, bool make) {
  if (dir.empty()) return UniqueFd();
  std::filesystem::path path(dir);
  struct stat info;
  if (!make && lstat(dir.c_str(), &info) != 0) return UniqueFd();
  return open_private_subfolder(path.parent_path().string(), path.filename().string())
      .value_or(UniqueFd());
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return start_time_from_stat(*stat);
}

bool run_is_live(const JournalEntry& record) {
  return process_start_time(record.pid) == record.start;
}

namespace {

// "<pid>-<start>.json.XXXXXX", the temporary beside an entry (six letters or
// digits, as commit_file_at makes it), of a run that no longer runs: true.
// Anything else is not the journal's to remove.
bool temporary_of_gone_run(const std::string& name) {
  constexpr std::string_view kSuffix = ".json.";
  constexpr std::size_t kUnique = 6;
  const std::size_t at = name.size() >= kSuffix.size() + kUnique
                             ? name.size() - kUnique - kSuffix.size()
                             : std::string::npos;
  if (at == std::string::npos || at == 0 || name.compare(at, kSuffix.size(), kSuffix) != 0 ||
      !std::all_of(name.end() - kUnique, name.end(),
                   [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return false;
  }
  const std::string stem = name.substr(0, at);
  const auto dash = stem.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == stem.size() ||
      stem.find_first_not_of("0123456789-") != std::string::npos ||
      stem.find('-', dash + 1) != std::string::npos || dash > 9) {
    return false;
  }
  JournalEntry record;
  record.pid = static_cast<pid_t>(std::strtol(stem.substr(0, dash).c_str(), nullptr, 10));
  record.start = std::strtoull(stem.substr(dash + 1).c_str(), nullptr, 10);
  return record.pid > 0 && !run_is_live(record);
}

}  // namespace

RunJournal::RunJournal(std::string dir) : dir_(std::move(dir)) {}

std::string RunJournal::default_dir() {
  std::string state = state_folder_path();
  return state.empty() ? "" : state + "/runs";
}

JournalEntry RunJournal::record_of_this_run() {
  JournalEntry r;
  r.pid = getpid();
  r.start = process_start_time(r.pid).value_or(0);
  return r;
}

std::string RunJournal::name_of(const JournalEntry& record) {
  return std::to_string(record.pid) + "-" + std::to_string(record.start) + ".json";
}

bool RunJournal::save(const JournalEntry& record) const {
  if (record.empty()) {
    forget(record);
    return true;
  }
  JournalEntry kept = record;
  if (kept.subject.target_id.size() > kMaxIdBytes) kept.subject.target_id.clear();
  if (kept.subject.account_id.size() > kMaxIdBytes) {
    kept.subject.account_id.clear();
    kept.holds = false;
  }
  if (kept.empty()) {
    forget(record);
    return false;
  }
  Json j = {{"pid", kept.pid},          {"start", kept.start},
            {"origin", kept.subject.origin},    {"account", kept.subject.account_id},
            {"target", kept.subject.target_id}, {"holds", kept.holds},
            {"files", kept.files}};
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxEntryBytes) return false;
  UniqueFd dir = open_journal_folder(dir_, /*make=*/true);
  if (!dir) return false;
  return commit_file_at(dir.get(), name_of(record), text);
}

void RunJournal::forget(const JournalEntry& record) const {
  UniqueFd dir = open_journal_folder(dir_, /*make=*/false);
  if (dir) unlinkat(dir.get(), name_of(record).c_str(), 0);
}

std::vector<JournalEntry> RunJournal::entries() const {
  std::vector<JournalEntry> out;
  UniqueFd folder = open_journal_folder(dir_, /*make=*/false);
  if (!folder) return out;
  // fdopendir takes the descriptor it is given; the folder's own stays for openat.
  UniqueFd listing(fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listing.get()), closedir);
  if (!dir) return out;
  listing.release();
  while (const dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (temporary_of_gone_run(name)) {
      // A run killed while it wrote its entry left the temporary file: no
      // entry names it, and the run that would have renamed it is gone.
      unlinkat(folder.get(), name.c_str(), 0);
      continue;
    }
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    UniqueFd fd(openat(folder.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0 || info.st_uid != getuid()) continue;
    auto text = read_open_file(fd.get(), info, kMaxEntryBytes);
    if (!text) continue;
    auto record = record_from_json(*text);
    // The name must be the one its content gives: a file copied or renamed
    // by hand does not speak for another run.
    if (record && name_of(*record) == name) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace gatehop
