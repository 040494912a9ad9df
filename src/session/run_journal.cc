#include "session/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace gatehop {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxEntryBytes = 16 * 1024;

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
    r.time = j.at("time").get<long long>();
    r.origin = j.at("origin").get<std::string>();
    r.account_id = j.at("account").get<std::string>();
    r.target_id = j.at("target").get<std::string>();
    r.holds = j.at("holds").get<bool>();
    r.files = j.at("files").get<std::vector<std::string>>();
    if (r.pid <= 0) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Makes `dir` and the folders above it that are missing, each private to
// the user.
bool make_private_dirs(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  mode_t old = umask(077);
  std::filesystem::create_directories(dir, ec);
  umask(old);
  return std::filesystem::is_directory(dir, ec);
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

RunJournal::RunJournal(std::string dir) : dir_(std::move(dir)) {}

std::string RunJournal::default_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative path is ignored, as desktops do.
  std::string base = state && state[0] == '/' ? state : home_directory() + "/.local/state";
  return base + "/vexo/runs";
}

JournalEntry RunJournal::record_of_this_run() {
  JournalEntry r;
  r.pid = getpid();
  r.start = process_start_time(r.pid).value_or(0);
  return r;
}

std::string RunJournal::path_of(const JournalEntry& record) const {
  return dir_ + "/" + std::to_string(record.pid) + "-" + std::to_string(record.start) + ".json";
}

bool RunJournal::save(const JournalEntry& record) const {
  if (record.empty()) {
    forget(record);
    return true;
  }
  if (!make_private_dirs(dir_)) return false;
  Json j = {{"pid", record.pid},        {"start", record.start},
            {"time", std::time(nullptr)}, {"origin", record.origin},
            {"account", record.account_id}, {"target", record.target_id},
            {"holds", record.holds},      {"files", record.files}};
  std::string path = path_of(record);
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  bool written = write_all(fd.get(), j.dump(-1, ' ', false, Json::error_handler_t::replace)) &&
                 fd.close() && std::rename(temp.c_str(), path.c_str()) == 0;
  if (!written) unlink(temp.c_str());
  return written;
}

void RunJournal::forget(const JournalEntry& record) const { unlink(path_of(record).c_str()); }

std::vector<JournalEntry> RunJournal::entries() const {
  std::vector<JournalEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_.c_str()), closedir);
  if (!dir) return out;
  while (const dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    auto content = read_small_file(dir_ + "/" + name, kMaxEntryBytes, /*follow_link=*/false);
    auto* file = std::get_if<FileContent>(&content);
    if (!file || file->info.st_uid != getuid()) continue;
    auto record = record_from_json(file->text);
    // The name must be the one its content gives: a file copied or renamed
    // by hand does not speak for another run.
    if (record && path_of(*record) == dir_ + "/" + name) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace gatehop
