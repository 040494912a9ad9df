#include "vault/secret_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "vault/answer_limits.h"

namespace gatehop {
namespace {

// What the buffers held when they were handed back to the heap.
struct Freed {
  std::size_t buffers = 0;
  std::size_t largest = 0;
  std::size_t unwiped_bytes = 0;
};
Freed freed;

template <typename T>
struct InspectingAllocator {
  using value_type = T;
  InspectingAllocator() = default;
  template <typename U>
  InspectingAllocator(const InspectingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    ++freed.buffers;
    freed.largest = std::max(freed.largest, n * sizeof(T));
    freed.unwiped_bytes += std::count_if(bytes, bytes + n * sizeof(T), [](unsigned char b) {
      return b != 0;
    });
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const InspectingAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using InspectedWiping = WipingAllocator<T, InspectingAllocator<T>>;
using InspectedString = std::basic_string<char, std::char_traits<char>, InspectedWiping<char>>;
// SecretJson with the freed memory looked at.
using InspectedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, InspectedString,
                                           bool, std::int64_t, std::uint64_t, double,
                                           InspectedWiping>;
using UnwipedString =
    std::basic_string<char, std::char_traits<char>, InspectingAllocator<char>>;

const std::string kPassword(300, 'P');

TEST(WipingAllocatorTest, AGrowingStringLeavesNothingInWhatItFrees) {
  freed = {};
  {
    InspectedString text;
    for (char c : kPassword) text.push_back(c);
  }
  EXPECT_GE(freed.buffers, 3u);
  EXPECT_GE(freed.largest, kPassword.size());
  EXPECT_EQ(freed.unwiped_bytes, 0u);

  // The same growth without the wiping: what the heap would keep.
  freed = {};
  {
    UnwipedString text;
    for (char c : kPassword) text.push_back(c);
  }
  EXPECT_GT(freed.unwiped_bytes, kPassword.size());
}

// The parser builds each string in a string of the JSON's own type: with the
// wiping type, the password it read is wiped from the token buffer and from
// the value alike.
TEST(WipingAllocatorTest, ParsingACheckoutAnswerLeavesNoUnwipedBuffer) {
  freed = {};
  {
    auto answer = InspectedJson::parse(R"({"result": {"password": ")" + kPassword + R"("}})");
    EXPECT_EQ(answer.at("result").at("password").get_ref<const InspectedString&>(),
              InspectedString(kPassword.begin(), kPassword.end()));
  }
  EXPECT_GE(freed.largest, kPassword.size());
  EXPECT_EQ(freed.unwiped_bytes, 0u);
}

// The answer is read as the plain reader reads it, with its limits and its
// messages: the blank string parsed after it changes nothing of either.
TEST(SecretJsonTest, ReadsWhatThePlainReaderReadsAndRefusesWhatItRefuses) {
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string valid[] = {
      R"({"result": {"password": "s3cret", "n": 1}})", "  {\"a\": [1, 2, {\"b\": null}]}\n",
      R"("just a text")", "42", "[]"};
  for (const auto& body : valid) {
    SCOPED_TRACE(body);
    EXPECT_EQ(std::string_view(parse_secret_json(body).dump()), parse_vault_json(body).dump());
  }
  const std::string refused[] = {
      "", R"({"result": )", "1,2", R"({"a": 1},{"b": 2})", "1]", R"("a" "b")", "{\"a\": 1} x",
      deep, std::string(kMaxAnswerBytes + 1, ' ')};
  for (const auto& body : refused) {
    SCOPED_TRACE(body.substr(0, 40));
    std::string plain, secret;
    try {
      parse_vault_json(body);
    } catch (const std::runtime_error& e) {
      plain = e.what();
    }
    try {
      parse_secret_json(body);
    } catch (const std::runtime_error& e) {
      secret = e.what();
    }
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(secret, plain);
  }
}

}  // namespace
}  // namespace gatehop
