// The certificate window on a real X server (Xvfb with openbox), shown by the
// launcher's own path: dialogs() opening gatehop_gui.so beside the binary.
//
// GTK is brought up in a child copy of this binary (CertificateWindowChild),
// never in the test process itself, so that every case starts from a process
// that has not touched the toolkit and no other test shares its display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/process.h"
#include "fakes/temp_dir.h"
#include "gui/dialogs.h"

extern char** environ;

namespace gatehop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAnswersVariable = "GATEHOP_TEST_CERTIFICATE_ANSWERS";
constexpr const char* kRoundsVariable = "GATEHOP_TEST_CERTIFICATE_ROUNDS";
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

// Standard output of `command` run by the shell; its exit status in *status.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int raw = pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Ends `pid` (politely first) and reaps it.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Starts argv[0] from PATH with the current environment plus `overrides`
// ("NAME=value", or "NAME=" alone to remove NAME), standard input from
// /dev/null and standard output and error appended to `log`. `pass_fd`, when
// not -1, reaches the program as descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& overrides,
            const fs::path& log, int pass_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& o : overrides) {
      overridden |= entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
    }
    if (!overridden) env.push_back(entry);
  }
  for (const auto& o : overrides) {
    if (o.back() != '=') env.push_back(o);
  }
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), c_env.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An X server of its own with openbox managing it.
class TestDisplay {
 public:
  static std::unique_ptr<TestDisplay> start(const fs::path& dir, std::string* why) {
    // A display that came up but that openbox could not take over (seen once
    // on a loaded machine running the whole suite) is thrown away and
    // another one started.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto display = start_once(dir, why)) return display;
    }
    return nullptr;
  }

  static std::unique_ptr<TestDisplay> start_once(const fs::path& dir, std::string* why) {
    auto display = std::unique_ptr<TestDisplay>(new TestDisplay);
    // Xvfb's own choice of a free number (-displayfd alone) races with other
    // X servers starting at the same moment, as in a parallel test run: a
    // random number well above the usual ones, taken under Xvfb's lock file,
    // with another try when it is taken.
    std::random_device random;
    for (int attempt = 0; attempt < 5 && display->xvfb_ < 0; ++attempt) {
      std::string number = std::to_string(100 + random() % 30000);
      if (display->start_xvfb(number, dir)) display->name_ = ":" + number;
    }
    if (display->xvfb_ < 0) {
      *why = "Xvfb did not start: " + read_file(dir / "xvfb.log");
      return nullptr;
    }
    display->openbox_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display->name_},
                              dir / "openbox.log");
    bool managed = eventually([&] {
      return display->run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
             std::string::npos;
    });
    if (!managed) {
      *why = "openbox did not take over " + display->name_ + ": " +
             read_file(dir / "openbox.log") + read_file(dir / "xvfb.log");
      return nullptr;
    }
    return display;
  }

  ~TestDisplay() {
    stop(openbox_);
    stop(xvfb_);
  }

  const std::string& name() const { return name_; }

  // Runs an X tool on this display; none may take longer than 10 s.
  std::string run(const std::string& command, int* status = nullptr) const {
    return shell("DISPLAY=" + name_ + " timeout 10 " + command + " 2>/dev/null", status);
  }

 private:
  TestDisplay() = default;

  // Starts Xvfb on display `number`; true once it listens there (it writes
  // the number to descriptor 3 then), false when it ended first. -noreset:
  // otherwise the server resets whenever its last client leaves, dropping
  // unannounced any client that connected in that moment (openbox while the
  // test polls for it).
  bool start_xvfb(const std::string& number, const fs::path& dir) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    int write_end = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    close(report[1]);
    pid_t pid = spawn({"Xvfb", ":" + number, "-displayfd", "3", "-screen", "0",
                       std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                       "-nolisten", "tcp", "-noreset"},
                      {}, dir / "xvfb.log", write_end);
    close(write_end);
    std::string reported;
    char c;
    while (read(report[0], &c, 1) == 1 && c != '\n') reported.push_back(c);
    close(report[0]);
    if (pid > 0 && reported == number) {
      xvfb_ = pid;
      return true;
    }
    stop(pid);
    return false;
  }

  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string name_;
};

bool x_tools_available() {
  const char* path = std::getenv("PATH");
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"}) {
    if (find_program(tool, path ? path : "").empty()) return false;
  }
  return access("/usr/bin/python3", X_OK) == 0;
}

// The number after "label:" in xwininfo's output; -1 when there is none.
int number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  const char* start = text.c_str() + at + label.size() + 1;
  char* end = nullptr;
  const long value = std::strtol(start, &end, 10);
  return end == start ? -1 : static_cast<int>(value);
}

// Starts this binary as CertificateWindowChild on `display` (empty: none),
// asking `rounds` times and appending one line per answer to dir/answers.
pid_t start_asking(const fs::path& dir, const std::string& display, int rounds) {
  return spawn({fs::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=CertificateWindowChild.Asks"},
               {"DISPLAY=" + display,
                std::string(kAnswersVariable) + "=" + (dir / "answers").string(),
                std::string(kRoundsVariable) + "=" + std::to_string(rounds)},
               dir / "child.log");
}

std::vector<std::string> answers(const fs::path& dir) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir / "answers"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The exit status of `child`, which must end within 20 s.
int finish(pid_t child) {
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s)) {
    stop(child);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using fakes::TempDir;

class CertificateWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!x_tools_available()) return;
    dir_ = new TempDir;
    display_ = TestDisplay::start(dir_->path(), &why_).release();
  }

  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!x_tools_available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or x11-utils missing";
    ASSERT_NE(display_, nullptr) << why_;
  }

  void TearDown() override {
    if (HasFailure()) std::cout << read_file(dir().path() / "child.log");
  }

  const TempDir& dir() {
    if (!case_dir_) case_dir_ = std::make_unique<TempDir>();
    return *case_dir_;
  }

  // The certificate window once it is on the screen and managed.
  std::string wait_for_window(pid_t child) {
    std::string window;
    eventually([&] {
      siginfo_t ended{};  // looked at, not reaped: finish() wants its status
      if (waitid(P_PID, child, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == child) {
        return true;
      }
      std::string found = display_->run("xdotool search --onlyvisible --name '^vexo$'");
      if (found.empty()) return false;
      window = found.substr(0, found.find('\n'));
      return display_->run("xprop -id " + window + " _NET_FRAME_EXTENTS").find("=") !=
             std::string::npos;
    });
    return window;
  }

  void click(int x, int y) {
    // A --sync move to where the pointer already is never returns: go to a
    // corner first.
    display_->run("xdotool mousemove 0 0 sleep 0.1 mousemove --sync " + std::to_string(x) + " " +
                  std::to_string(y) + " click 1");
  }

  static TempDir* dir_;
  static TestDisplay* display_;
  static std::string why_;
  std::unique_ptr<TempDir> case_dir_;
};

TempDir* CertificateWindowTest::dir_ = nullptr;
TestDisplay* CertificateWindowTest::display_ = nullptr;
std::string CertificateWindowTest::why_;

// Button centres, measured from the window's top left corner.
struct Press {
  const char* button;
  int x;
  int y;
  const char* answer;  // and whether the window was off the screen by then
};

TEST_F(CertificateWindowTest, LooksRightAndAnswersTheButtonPressed) {
  const Press presses[] = {{"Temporarily yes", 200, 59, "T gone"},
                           {"Yes", 95, 59, "Y gone"},
                           {"No", 306, 59, "N gone"},
                           {"Temporarily yes", 200, 59, "T gone"}};
  const int rounds = static_cast<int>(std::size(presses));
  pid_t child = start_asking(dir().path(), display_->name(), rounds);
  ASSERT_GT(child, 0);
  for (int round = 0; round < rounds; ++round) {
    const Press& press = presses[round];
    SCOPED_TRACE(std::string("round ") + std::to_string(round + 1) + ": " + press.button);
    std::string window = wait_for_window(child);
    ASSERT_FALSE(window.empty()) << "no window; the child wrote: " << read_file(dir().path() / "child.log");

    std::string props = display_->run(
        "xprop -id " + window +
        " WM_NAME _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_FRAME_EXTENTS _NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(props.find("WM_NAME(STRING) = \"vexo\""), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DOCK"),
              std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // No frame, and nothing the window manager would let the user do to it.
    EXPECT_NE(props.find("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"), std::string::npos)
        << props;
    EXPECT_EQ(props.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << props;
    EXPECT_EQ(props.find("_NET_WM_ACTION_MOVE"), std::string::npos) << props;

    std::string info = display_->run("xwininfo -id " + window);
    const int width = number_after(info, "Width"), height = number_after(info, "Height");
    const int left = number_after(info, "Absolute upper-left X");
    const int top = number_after(info, "Absolute upper-left Y");
    EXPECT_EQ(width, 400) << info;
    EXPECT_EQ(height, 100) << info;
    EXPECT_EQ(left, (kScreenWidth - 400) / 2) << info;
    EXPECT_EQ(top, (kScreenHeight - 100) / 2) << info;

    click(left + press.x, top + press.y);
    ASSERT_TRUE(eventually([&] { return answers(dir().path()).size() > std::size_t(round); }))
        << "no answer";
    EXPECT_EQ(answers(dir().path())[round], press.answer);
  }
  EXPECT_EQ(finish(child), 0);
}

TEST_F(CertificateWindowTest, ClosedWithoutAButtonAnswersNo) {
  pid_t child = start_asking(dir().path(), display_->name(), 1);
  ASSERT_GT(child, 0);
  std::string window = wait_for_window(child);
  ASSERT_FALSE(window.empty()) << "no window; the child wrote: " << read_file(dir().path() / "child.log");
  const fs::path closer = fs::path(__FILE__).parent_path() / "close_x_window.py";
  display_->run("/usr/bin/python3 " + closer.string() + " " + window);
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(answers(dir().path()), std::vector<std::string>{"N gone"});
}

TEST(CertificateWindowWithoutDisplay, FailsWithTheDisplayInItsText) {
  const struct {
    std::string display;
    std::string answer;
  } cases[] = {{"", "failure: cannot open display: "},
               {":4711", "failure: cannot open display: :4711"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("DISPLAY=" + c.display);
    TempDir dir;
    pid_t child = start_asking(dir.path(), c.display, 1);
    ASSERT_GT(child, 0);
    EXPECT_EQ(finish(child), 0) << read_file(dir.path() / "child.log");
    EXPECT_EQ(answers(dir.path()), std::vector<std::string>{c.answer});
  }
}

// The asking side of the tests above, run only as their child.
TEST(CertificateWindowChild, Asks) {
  const char* answers_file = std::getenv(kAnswersVariable);
  if (!answers_file) GTEST_SKIP() << "shows windows only when started by the tests above";
  const char* rounds = std::getenv(kRoundsVariable);
  for (int round = rounds ? std::atoi(rounds) : 1; round > 0; --round) {
    std::string line;
    try {
      line = dialogs().ask_certificate();
      int listed = 0;
      shell("timeout 10 xdotool search --name '^vexo$' >/dev/null 2>&1", &listed);
      line += listed == 0 ? " shown" : " gone";
    } catch (const Failure& failure) {
      line = std::string("failure: ") + failure.what();
    }
    std::ofstream(answers_file, std::ios::app) << line << std::endl;
  }
}

}  // namespace
}  // namespace gatehop
