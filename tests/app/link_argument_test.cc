#include "app/link_argument.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fakes/fatal.h"

namespace gatehop {
namespace {

TEST(LinkArgumentTest, TakesTheTextAndBlanksTheArgument) {
  char argument[] = "vexo://token=T0k3n+keystow_url=v+account_id=7";
  const std::string original = argument;
  LinkArgument link(argument);
  EXPECT_EQ(link.text(), original);
  EXPECT_EQ(std::string(argument, sizeof argument), std::string(sizeof argument, '\0'));
}

TEST(LinkArgumentTest, TheArgumentsSayWhereTheLinkIs) {
  struct {
    std::vector<std::string> args;  // after the program
    std::optional<LinkSource> source;
    const char* value;
  } cases[] = {
      {{"vexo://x"}, LinkSource::argument, "vexo://x"},
      {{"--link-stdin"}, LinkSource::standard_input, nullptr},
      {{"--link-file", "/run/user/1/gatehop-link.a/link"}, LinkSource::handed_over_file,
       "/run/user/1/gatehop-link.a/link"},
      // Anything else names no link.
      {{}, std::nullopt, nullptr},
      {{"--link-stdin", "vexo://x"}, std::nullopt, nullptr},
      {{"--link-file"}, LinkSource::argument, "--link-file"},
      {{"vexo://x", "vexo://y"}, std::nullopt, nullptr},
      {{"--link-file", "a", "b"}, std::nullopt, nullptr},
      // --detach with its link never gets here (it starts no run of its own).
      {{"--detach"}, std::nullopt, nullptr},
      {{"--detach", "vexo://x", "vexo://y"}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "gatehop_linux");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto request = link_request(static_cast<int>(args.size()), argv.data());
    ASSERT_EQ(request.has_value(), c.source.has_value()) << testing::PrintToString(c.args);
    if (!request) continue;
    EXPECT_EQ(request->source, *c.source);
    EXPECT_EQ(request->value ? std::string(request->value) : "", c.value ? c.value : "");
  }
}

// What the session-bus service writes into a run's pipe, and what a hostile
// writer could.
TEST(LinkArgumentTest, AStandardInputLinkIsOneLineOfLimitedSize) {
  const std::string refused = "the link given on standard input is empty, too long or not one line";
  struct {
    const char* what;
    std::string written;
    std::string link;  // "" when refused
  } cases[] = {
      {"a link", "vexo://abc/", "vexo://abc/"},
      {"with a line end", "vexo://abc/\n", "vexo://abc/"},
      {"larger than one read", "vexo://" + std::string(10000, 'a'), "vexo://" + std::string(10000, 'a')},
      {"at the limit", std::string(1000, 'b'), std::string(1000, 'b')},
      {"over the limit", std::string(1001, 'b'), ""},
      {"empty", "", ""},
      {"a line end alone", "\n", ""},
      {"two lines", "vexo://a\nvexo://b\n", ""},
      {"a carriage return", "vexo://a\r\n", ""},
      {"a NUL", std::string("vexo://a\0b", 10), ""},
  };
  for (const auto& c : cases) {
    UniqueFd read_end, write_end;
    ASSERT_TRUE(open_pipe(read_end, write_end));
    // Written from another thread: more than a pipe holds must not block.
    std::thread writer([&] {
      write_all(write_end.get(), c.written);
      write_end.reset();
    });
    Secret link;
    auto message = fakes::fatal_message_of(
        [&] { link = read_link_from(read_end.get(), c.link.size() > 1000 ? 20000 : 1000); });
    writer.join();
    if (c.link.empty()) {
      EXPECT_EQ(message, refused) << c.what;
    } else {
      EXPECT_EQ(message, std::nullopt) << c.what;
      EXPECT_EQ(link, c.link) << c.what;
    }
  }
}

}  // namespace
}  // namespace gatehop
