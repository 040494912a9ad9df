#include "config/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"

namespace gatehop {
namespace {

using Entries = IniConfig::Entries;

TEST(IniTest, ReadsSectionsInFileOrder) {
  struct {
    std::string what;
    std::string text;
    std::string section;
    Entries entries;
  } cases[] = {
      {"both delimiters",
       "[RDP CLIENT]\nFullpath = /opt/x\nfullscreen: true\n",
       "RDP CLIENT",
       {{"fullpath", "/opt/x"}, {"fullscreen", "true"}}},
      {"keys kept in lower case, spaces inside kept",
       "[S]\nPreferred Login CREDENTIAL = pass\n",
       "S",
       {{"preferred login credential", "pass"}}},
      {"split at the first '=' or ':'",
       "[S]\nresolution = 1920x1080=1\nurl: http://x:8\na:b=c\nd=e:f\n",
       "S",
       {{"resolution", "1920x1080=1"}, {"url", "http://x:8"}, {"a", "b=c"}, {"d", "e:f"}}},
      {"comments",
       "# top\n; top\n  # indented\n[S]\nk = v # note\nj = v#kept\nm = v ; note\nn = v\t;note\n",
       "S",
       {{"k", "v"}, {"j", "v#kept"}, {"m", "v"}, {"n", "v"}}},
      {"blank lines and CRLF", "\r\n[S]\r\n\r\nk = v\r\n  \r\n", "S", {{"k", "v"}}},
      {"empty value", "[S]\nk =\nj:\n", "S", {{"k", ""}, {"j", ""}}},
      {"header with a comment", "[S] # the section\nk=v\n", "S", {{"k", "v"}}},
      {"no final line end", "[S]\nk=v", "S", {{"k", "v"}}},
      {"same key in two sections", "[A]\nk=1\n[S]\nk=2\n", "S", {{"k", "2"}}},
      {"section names are exact", "[rdp client]\nk=v\n", "RDP CLIENT", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IniConfig config = parse_ini(c.text);
    EXPECT_EQ(config.entries(c.section), c.entries);
  }
}

TEST(IniTest, Queries) {
  IniConfig config = parse_ini("[SSH CLIENT]\nPreferred Login Credential = pass\n[OTHER]\n");
  EXPECT_TRUE(config.has_section("SSH CLIENT"));
  EXPECT_TRUE(config.has_section("OTHER"));
  EXPECT_FALSE(config.has_section("ssh client"));
  EXPECT_TRUE(config.has_key("SSH CLIENT", "PREFERRED login credential"));
  EXPECT_FALSE(config.has_key("OTHER", "Preferred login credential"));
  EXPECT_EQ(config.get("SSH CLIENT", "preferred LOGIN credential"), "pass");
  EXPECT_EQ(config.get("OTHER", "LD_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(config.get("MISSING", "k", "fallback"), "fallback");
  EXPECT_EQ(config.get("SSH CLIENT", "Preferred login credential", "fallback"), "pass");
  EXPECT_TRUE(config.entries("MISSING").empty());
  EXPECT_FALSE(config.empty());
  EXPECT_TRUE(parse_ini("# only a comment\n\n").empty());
}

TEST(IniTest, RejectsFilesItCannotRead) {
  struct {
    std::string what;
    std::string text;
  } cases[] = {
      {"entry before the first section", "k=v\n[S]\n"},
      {"entry without delimiter", "[S]\njust words\n"},
      {"entry without key", "[S]\n= v\n"},
      {"repeated section", "[S]\nk=1\n[T]\n[S]\n"},
      {"repeated key, in another letter case", "[S]\nkey=1\nKEY = 2\n"},
      {"unclosed header", "[S\nk=v\n"},
      {"empty header", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(parse_ini(c.text), Failure);
  }
  try {
    parse_ini("[S]\n\nno delimiter\n");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "invalid configuration file, line 3: entry without \"=\" or \":\"");
  }
}

}  // namespace
}  // namespace gatehop
