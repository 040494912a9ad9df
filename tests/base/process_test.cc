#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/failure.h"
#include "base/fatal_error.h"
#include "base/pty_client.h"
#include "base/termination.h"
#include "base/unique_fd.h"
#include "fakes/temp_dir.h"

namespace gatehop {
namespace {

using fakes::read_file;
using fakes::TempDir;

using fakes::ScopedCwd;

class FindProgramTest : public ::testing::Test {
 protected:
  FindProgramTest() {
    auto tool = dir.write("bin/tool", "#!/bin/sh\n");
    chmod(tool.c_str(), 0755);
    auto stray = dir.write("gatehop-stray-tool", "#!/bin/sh\n");
    chmod(stray.c_str(), 0755);
    dir.write("bin/plain", "not executable\n");
    std::filesystem::create_directories(dir.path() / "bin/folder");
  }
  TempDir dir;
};

TEST_F(FindProgramTest, SearchesThePath) {
  const std::string bin = dir.str() + "/bin";
  struct {
    std::string program, search_path, expected;
  } cases[] = {
      {"/any/where/x", "", "/any/where/x"},
      {"rel/x", bin, "rel/x"},
      {"tool", bin, bin + "/tool"},
      {"tool", "/nonexistent:" + bin, bin + "/tool"},
      {"plain", bin, ""},
      {"folder", bin, ""},
      {"", bin, ""},
      {"missing", bin, ""},
      // No search path: execvp's default, never the current folder.
      {"sh", "", find_program("sh", kDefaultSearchPath)},
      {"gatehop-stray-tool", "", ""},
      // An empty entry in a search path does mean the current folder.
      {"gatehop-stray-tool", "/nonexistent:", "./gatehop-stray-tool"},
  };
  ScopedCwd cwd(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.search_path);
    EXPECT_EQ(find_program(c.program, c.search_path), c.expected);
  }
  EXPECT_FALSE(find_program("sh", "").empty());
}

class RealProcessRunnerTest : public ::testing::Test {
 protected:
  Environment env_with(const std::string& name, const std::string& value) {
    Environment env = {{"PATH", getenv("PATH") ? getenv("PATH") : kDefaultSearchPath}};
    env[name] = value;
    return env;
  }
  ProcessRunner& runner = default_process_runner();
  TempDir dir;
};

TEST_F(RealProcessRunnerTest, RunReturnsExitStatusOrNegatedSignal) {
  Environment env = env_with("GATEHOP_PROBE", "yes");
  EXPECT_EQ(runner.run({"sh", "-c", "exit 3"}, env), 3);
  EXPECT_EQ(runner.run({"sh", "-c", "kill -TERM $$"}, env), -15);
  // The child gets exactly the environment it is given.
  EXPECT_EQ(runner.run({"sh", "-c", "test \"$GATEHOP_PROBE\" = yes"}, env), 0);
  EXPECT_EQ(runner.run({"sh", "-c", "test -z \"$GATEHOP_PROBE\""}, env_with("OTHER", "x")), 0);
  EXPECT_THROW(runner.run({"gatehop-no-such-program"}, env), Failure);
  EXPECT_THROW(runner.run({}, env), Failure);
}

// The client itself sends the launcher SIGTERM, so the signal arrives while
// the launcher waits. The client gets it too and is waited for.
TEST_F(RealProcessRunnerTest, TerminationIsPassedToTheClientAndWaitedFor) {
  auto out = dir.path() / "client";
  TerminationSignals signals;
  std::optional<int> ended_by;
  try {
    runner.run({"sh", "-c",
                "trap 'echo got TERM > \"" + out.string() + "\"; exit 7' TERM; kill -TERM $PPID; "
                "while :; do sleep 0.1; done"},
               env_with("X", "y"));
  } catch (const Terminated& terminated) {
    ended_by = terminated.signal;
  }
  EXPECT_EQ(ended_by, SIGTERM);
  EXPECT_EQ(read_file(out), "got TERM\n");
  EXPECT_FALSE(take_termination());
}

TEST_F(RealProcessRunnerTest, InputReachesStandardInputAndOutputIsCapturedNotShown) {
  auto out = dir.path() / "got";
  fakes::ScopedEnv probe("GATEHOP_PROBE", "own");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // As ssh-add: its chatter on standard error, a status of its own.
  HelperResult result = runner.run_with_ascii_input(
      {"sh", "-c",
       "cat > '" + out.string() + "'; echo \"$GATEHOP_PROBE\" >> '" + out.string() +
           "'; echo on-stdout; echo 'Identity added: (stdin)' >&2; exit 3"},
      "KEY\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(out), "KEY\nown\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "on-stdout\nIdentity added: (stdin)\n");
}

// A terminal emulator is started and left to run once `done` says so: the
// launcher does not wait for the session in it.
TEST_F(RealProcessRunnerTest, AStartedProgramIsLeftRunningOnceDoneOrWaitedForItsEnd) {
  UniqueFd read_end, write_end;
  ASSERT_TRUE(open_pipe(read_end, write_end));
  int asked = 0;
  auto done = [&] {
    char c;
    ++asked;
    return read(read_end.get(), &c, 1) == 1 && c == 'y';
  };
  // Woken twice: not done yet ("n"), then done ("y"); the program runs on.
  ASSERT_TRUE(write_all(write_end.get(), "ny"));
  auto started = std::chrono::steady_clock::now();
  auto status = runner.start({"sleep", "2"}, {{"PATH", "/usr/bin:/bin"}}, read_end.get(), done,
                             std::chrono::milliseconds(20000));
  EXPECT_FALSE(status);
  EXPECT_EQ(asked, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // One that ends first gives its status; one that outlives the limit is left.
  EXPECT_EQ(runner.start({"sh", "-c", "exit 4"}, {{"PATH", "/usr/bin:/bin"}}, -1, done,
                         std::chrono::milliseconds(20000)),
            4);
  EXPECT_FALSE(runner.start({"sleep", "2"}, {{"PATH", "/usr/bin:/bin"}}, -1, done,
                            std::chrono::milliseconds(50)));
  EXPECT_THROW(runner.start({"gatehop-no-such-program"}, {{"PATH", "/usr/bin:/bin"}}, -1, done,
                            std::chrono::milliseconds(50)),
               Failure);
}

TEST_F(RealProcessRunnerTest, NonAsciiInputFailsBeforeAnythingStarts) {
  auto out = dir.path() / "got";
  EXPECT_THROW(
      runner.run_with_ascii_input({"sh", "-c", "cat > '" + out.string() + "'"}, "K\xc3\x89Y\n"),
      Failure);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_THROW(runner.run_with_ascii_input({"gatehop-no-such-program"}, "KEY\n"), Failure);
}

TEST_F(RealProcessRunnerTest, OutputOfBothStreamsIsReturned) {
  Environment env = env_with("GATEHOP_PROBE", "given");
  EXPECT_EQ(runner.run_for_output({"sh", "-c", "echo \"out $GATEHOP_PROBE\"; echo err >&2; exit 1"},
                                  env),
            "out given\nerr\n");
  // Nothing to read: standard input is empty, not the launcher's.
  EXPECT_EQ(runner.run_for_output({"sh", "-c", "cat; echo done"}, env), "done\n");
  EXPECT_EQ(runner.run_for_output({"sh", "-c", "head -c 1000000 /dev/zero"}, env).size(),
            kMaxCapturedOutput);
  EXPECT_THROW(runner.run_for_output({"gatehop-no-such-program"}, env), Failure);
}

TEST_F(RealProcessRunnerTest, OutputOfAProgramThatHangsIsCutOff) {
  Environment env = env_with("GATEHOP_PROBE", "x");
  // A shorter time-out than the launcher's: the program hangs for good
  // whatever it is, and its first line comes within milliseconds of its start.
  auto quick = make_process_runner(std::chrono::milliseconds(1000));
  EXPECT_EQ(quick->run_for_output({"sh", "-c", "echo started; exec sleep 600"}, env), "started\n");
}

TEST_F(RealProcessRunnerTest, CanRunOnlyExecutableFiles) {
  auto plain = dir.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct {
    std::string path;
    bool runs;
  } cases[] = {
      {"/bin/sh", true},
      {plain.string(), false},
      {dir.path().string(), false},
      {(dir.path() / "missing").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(runner.can_run(c.path), c.runs);
  }
}

TEST(HomeDirectoryTest, HomeOrTheAccountsHome) {
  {
    fakes::ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(home_directory(), "/somewhere/else");
  }
  fakes::ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(home_directory().empty());
}

}  // namespace
}  // namespace gatehop

namespace gatehop {
namespace {

// What the child that `spec` describes writes to its standard output.
std::string launched_output(LaunchSpec spec) {
  spec.out = Stream::kCapture;
  spec.limit = std::chrono::milliseconds(10000);
  return default_process_runner().launch(spec).output;
}

LaunchSpec shell(const std::string& script) {
  LaunchSpec spec;
  spec.argv = {"sh", "-c", script};
  return spec;
}

// Every child starts as a fresh program would, whatever the launcher ignores
// or blocks meanwhile, and with nothing of the launcher's open above 2.
TEST(StartProcessTest, SignalsAndDescriptorsAreAFreshProgramsOnEveryKindOfStart) {
  struct sigaction ignore {}, saved_int {}, saved_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved_int);
  sigaction(SIGPIPE, &ignore, &saved_pipe);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &saved_mask);
  UniqueFd stray(open("/dev/null", O_RDONLY));  // close-on-exec not asked for
  ASSERT_TRUE(stray);

  const std::string report =
      "grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '";
  for (Stream in : {Stream::kNull, Stream::kInherit, Stream::kInput}) {
    SCOPED_TRACE(static_cast<int>(in));
    LaunchSpec spec = shell(report);
    spec.in = in;
    spec.err = Stream::kNull;
    std::string output = launched_output(std::move(spec));
    auto mask = [&output](const std::string& field) {
      auto at = output.find(field + ":\t");
      return at == std::string::npos ? ~0ULL
                                     : std::stoull(output.substr(at + field.size() + 2, 16),
                                                   nullptr, 16);
    };
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(mask("SigIgn") & (bit(SIGINT) | bit(SIGPIPE)), 0u) << output;
    EXPECT_EQ(mask("SigBlk"), 0u) << output;
    // ls itself holds one more, the folder it reads.
    EXPECT_TRUE(output.ends_with("0 1 2 3 ")) << output;
  }
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
}

// A child on a terminal leads a session of its own whose controlling
// terminal that is, in the foreground, and the terminal does not echo.
TEST(StartProcessTest, ATerminalIsTheChildsControllingOneInASessionOfItsOwn) {
  PtyClient client({"sh", "-c",
                    "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all-terminal; "
                    "set -- $(ps -o sid= -o pgid= -o tpgid= -p $$); "
                    "[ \"$1\" = $$ ] && [ \"$2\" = $$ ] && [ \"$3\" = $$ ] && echo leader; "
                    "[ \"$(tty)\" = \"$(readlink /proc/$$/fd/0)\" ] && echo tty; "
                    "stty -a | grep -qE '(^| )-echo( |$)' && echo no-echo; "
                    "exec 3</dev/tty && echo controlling; read line"});
  for (const char* seen : {"all-terminal", "leader", "tty", "no-echo", "controlling"}) {
    SCOPED_TRACE(seen);
    EXPECT_EQ(client.wait_for({seen}, std::chrono::milliseconds(10000)).event,
              Terminal::Event::kMatched);
  }
}

TEST(StartProcessTest, TheEnvironmentIsTheLaunchersWithChangesOrExactlyTheOneGiven) {
  fakes::ScopedEnv own("GATEHOP_OWN", "own");
  fakes::ScopedEnv dropped("GATEHOP_DROPPED", "x");
  fakes::ScopedEnv replaced("GATEHOP_REPLACED", "old");
  const std::string report =
      "echo \"${GATEHOP_OWN-unset} ${GATEHOP_DROPPED-unset} ${GATEHOP_REPLACED-unset} "
      "${GATEHOP_ADDED-unset}\"";

  LaunchSpec changed = shell(report);
  changed.env.unset = {"GATEHOP_DROPPED"};
  changed.env.set.emplace("GATEHOP_REPLACED", Secret(std::string_view("new")));
  changed.env.set.emplace("GATEHOP_ADDED", Secret(std::string_view("s3cret")));
  EXPECT_EQ(launched_output(std::move(changed)), "own unset new s3cret\n");

  LaunchSpec whole = shell(report);
  whole.argv[0] = "/bin/sh";
  whole.env = LaunchEnvironment(Environment{{"GATEHOP_ADDED", "only"}});
  EXPECT_EQ(launched_output(std::move(whole)), "unset unset unset only\n");

  LaunchSpec nul = shell("true");
  nul.env.set.emplace("GATEHOP_ADDED", Secret(std::string_view("a\0b", 3)));
  EXPECT_THROW(start_process(nul), Failure);
  LaunchSpec nul_argument = shell(std::string("true\0", 5));
  EXPECT_THROW(start_process(nul_argument), Failure);
}

TEST(StartProcessTest, AChildThatOutlivesItsLimitIsKilled) {
  LaunchSpec spec = shell("exec sleep 600");
  spec.limit = std::chrono::milliseconds(50);
  EXPECT_EQ(default_process_runner().launch(spec).status, -SIGKILL);
}

}  // namespace
}  // namespace gatehop
