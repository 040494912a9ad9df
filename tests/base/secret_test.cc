#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace gatehop {
namespace {

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>,
              "a copy would be one more place that holds the secret");
static_assert(std::is_nothrow_move_constructible_v<Secret> &&
              std::is_nothrow_move_assignable_v<Secret>);

// Every byte of a buffer that is still the object's own (never freed memory).
bool all_zero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') return false;
  }
  return true;
}

TEST(SecretTest, TakingAStringWipesWhatTheSourceKeeps) {
  // A short text stays inside the moved-from string itself.
  for (std::string text : {std::string("pw"), std::string(100, 'k')}) {
    SCOPED_TRACE(text.size());
    const std::string expected = text;
    Secret secret(std::move(text));
    EXPECT_EQ(secret, expected);
    EXPECT_TRUE(all_zero(text.data(), text.capacity()));
  }
}

TEST(SecretTest, MovedFromAndClearedSecretsHoldNothing) {
  for (std::size_t size : {5u, 100u}) {
    SCOPED_TRACE(size);
    Secret from(std::string(size, 'x'));
    const char* buffer = from.text().data();
    const std::size_t capacity = from.text().capacity();
    Secret to(std::move(from));
    EXPECT_EQ(to, std::string(size, 'x'));
    EXPECT_TRUE(from.empty());
    // A short text was copied out of `from`'s own buffer, which stays wiped.
    if (size < 16) {
      EXPECT_TRUE(all_zero(buffer, capacity));
    }

    const char* kept = to.text().data();
    const std::size_t kept_capacity = to.text().capacity();
    to.clear();
    EXPECT_TRUE(to.empty());
    EXPECT_EQ(to.text().data(), kept);  // clearing keeps the buffer, all zero
    EXPECT_TRUE(all_zero(kept, kept_capacity));
  }
}

TEST(SecretTest, AssignmentReplacesAndEmptiesTheSource) {
  Secret a(std::string(40, 'a'));
  Secret b(std::string_view("bb"));
  a = std::move(b);
  EXPECT_EQ(a, std::string_view("bb"));
  EXPECT_TRUE(b.empty());
}

TEST(SecretTest, AppendGrowsAndKeepsTheText) {
  Secret s(std::string_view("token="));
  std::string expected = "token=";
  for (int i = 0; i < 20; ++i) {
    s.append("0123456789");
    expected += "0123456789";
  }
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.size(), expected.size());
}

}  // namespace
}  // namespace gatehop
