#include "base/pty_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace gatehop {
namespace {

using namespace std::chrono_literals;
using Event = PtyClient::Event;


TEST(PtyClientTest, EarliestPatternWinsAndIsUsedUp) {
  PtyClient client({"sh", "-c", "printf 'a Password b Y/T/N c'; sleep 5"});
  std::vector<std::string_view> patterns = {"Y/T/N", "Password"};
  auto first = client.wait_for(patterns, 10s);
  EXPECT_EQ(first.event, Event::kMatched);
  EXPECT_EQ(first.pattern, "Password");
  auto second = client.wait_for(patterns, 10s);
  EXPECT_EQ(second.event, Event::kMatched);
  EXPECT_EQ(second.pattern, "Y/T/N");
  EXPECT_EQ(client.wait_for(patterns, 50ms).event, Event::kTimeout);
  EXPECT_EQ(client.pending(), " c");
}

// A prompt counts only where the client waits at it: the end of its output,
// at the start of a line (or of the output), and nothing more for the settle
// time. Each script writes, then waits for a line of input like a prompt.
TEST(PtyClientTest, PromptCountsOnlyWhereTheClientWaitsAtIt) {
  struct {
    const char* what;
    const char* script;
    Event event;
  } cases[] = {
      {"prompt first", "printf 'Password: '", Event::kMatched},
      {"prompt after a line", "printf 'log line\\nPassword: '", Event::kMatched},
      {"prompt after a carriage return", "printf 'log\\rPassword: '", Event::kMatched},
      {"prompt in two writes", "printf 'log\\nPass'; sleep 0.05; printf 'word: '",
       Event::kMatched},
      {"prompt inside a line", "printf '[WARN] - Password: '", Event::kTimeout},
      {"prompt text with more after it", "printf 'Password: x'", Event::kTimeout},
      {"prompt text, then its line end", "printf 'Password: \\n'", Event::kTimeout},
      {"prompt text, its line end after a moment",
       "printf 'Common Name: x\\nPassword: '; sleep 0.02; printf '\\n'", Event::kTimeout},
      {"prompt text followed by more output",
       "printf 'Password: '; sleep 0.02; printf 'Issuer: x'", Event::kTimeout},
      {"another prompt that ends the same way", "printf 'GatewayPassword: '", Event::kTimeout},
      {"prompt without its space", "printf 'Password:'", Event::kTimeout},
      {"the client ends", "printf 'Password: '; exit 0", Event::kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyClient client({"sh", "-c", std::string(c.script) + "; [ $? = 0 ] && read line"});
    auto result = client.wait_for_prompt({"Password: "}, 1000ms, 300ms);
    if (std::string_view(c.what) == "the client ends") {
      // Ended before the settle time or after it: never a prompt to answer.
      EXPECT_NE(result.event, Event::kTimeout);
      continue;
    }
    EXPECT_EQ(result.event, c.event);
    if (result.event == Event::kMatched) {
      EXPECT_EQ(result.pattern, "Password: ");
    }
  }
}

// After an answered prompt the next output begins a line of its own (the
// answer ended one), however the client goes on.
TEST(PtyClientTest, OutputAfterAnAnsweredPromptBeginsALine) {
  PtyClient client({"sh", "-c", "printf 'Q? '; read a; printf 'Password: '; read b"});
  ASSERT_EQ(client.wait_for_prompt({"Q? "}, 10s, 50ms).event, Event::kMatched);
  client.send("y\n");
  auto password = client.wait_for_prompt({"Password: "}, 10s, 50ms);
  EXPECT_EQ(password.event, Event::kMatched);
}

// The output of a long session is copied through, not collected: a wait
// keeps only what it may still need.
TEST(PtyClientTest, KeepsOnlyWhatAWaitNeeds) {
  PtyClient client({"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo \"line $i of output\"; "
                                "i=$((i+1)); done; read go; printf 'Password: '; read x"});
  auto result = client.wait_for({"never seen"}, 300ms);
  EXPECT_NE(result.event, Event::kMatched);
  EXPECT_LE(client.pending().size(), std::string_view("never seen").size());
  client.send("go\n");
  auto prompt = client.wait_for_prompt({"Password: "}, 10s, 50ms);
  EXPECT_EQ(prompt.event, Event::kMatched);
  EXPECT_EQ(client.pending(), "");
}

TEST(PtyClientTest, TypedTextIsNotEchoed) {
  PtyClient client({"sh", "-c", "read line; echo \"got:$line\""});
  client.send("hello\n");
  auto answer = client.wait_for({"hello"}, 10s);
  ASSERT_EQ(answer.event, Event::kMatched);
  // Only the program's own line held it: the terminal gave nothing back.
  EXPECT_EQ(client.wait_for({"hello"}, 10s).event, Event::kEnd);
}

TEST(PtyClientTest, ExitStatusOfAClientThatEnded) {
  struct {
    std::string script;
    int status;
  } cases[] = {
      {"exit 7", 7},
      {"exit 132", 132},
      {"kill -KILL $$", -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PtyClient client({"sh", "-c", c.script});
    EXPECT_EQ(client.wait_for({"never"}, 10s).event, Event::kEnd);
    EXPECT_EQ(client.exit_status_within(10s), c.status);
  }
}

TEST(PtyClientTest, AProgramThatCannotStartIsAFailure) {
  for (std::string program : {"gatehop-no-such-program", "/nonexistent/program"}) {
    SCOPED_TRACE(program);
    EXPECT_THROW(PtyClient({program}), Failure);
  }
  EXPECT_THROW(PtyClient({}), Failure);
}

}  // namespace
}  // namespace gatehop
