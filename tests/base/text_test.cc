#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace gatehop
