#include "base/secret_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gatehop {
namespace {

std::vector<std::string> lines_of(curl_slist* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->data);
  return out;
}

// libcurl walks the list by its own pointers: each line appended must stay
// where an earlier node points, however many come after it.
TEST(SecretListTest, ListsTheLinesInOrderAsLibcurlWalksThem) {
  SecretList list;
  EXPECT_EQ(list.get(), nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Short lines stay inside the string itself, long ones do not.
    std::string line = "X-" + std::to_string(i) + ": " + std::string(i % 2 ? 3 : 60, 'v');
    expected.push_back(line);
    list.append(Secret(std::move(line)));
  }
  EXPECT_EQ(lines_of(list.get()), expected);
}

}  // namespace
}  // namespace gatehop
