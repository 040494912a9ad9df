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
