#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gatehop {
namespace {

TEST(WipeSecretTest, ZeroesTheTextAndKeepsItsLength) {
  for (std::string secret : {"", "pw", "a password longer than a short string holds inline"}) {
    SCOPED_TRACE(secret);
    const std::size_t size = secret.size();
    std::string copy = secret;
    wipe_secret(secret);
    EXPECT_EQ(secret, std::string(size, '\0'));
    std::optional<std::string> optional = copy;
    wipe_secret(optional);
    EXPECT_EQ(optional, std::string(size, '\0'));
  }
  std::optional<std::string> none;
  wipe_secret(none);
  EXPECT_EQ(none, std::nullopt);
}

TEST(LinesTest, SplitsAtEachNewlineAndKeepsEmptyLines) {
  struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"\n\n", {"", ""}},
      {"crlf\r\nnext", {"crlf\r", "next"}},
      {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    Lines lines(c.text);
    while (auto line = lines.next()) got.emplace_back(*line);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(FirstLineTest, IsTheFirstLineTrimmed) {
  EXPECT_EQ(first_line("  OpenSSH_9.2p1 \r\nsecond\n"), "OpenSSH_9.2p1");
  EXPECT_EQ(first_line("\nsecond"), "");
  EXPECT_EQ(first_line("only"), "only");
  EXPECT_EQ(first_line(""), "");
}

}  // namespace
}  // namespace gatehop
