#include "app/link_argument.h"

#include <gtest/gtest.h>

#include <string>

namespace gatehop {
namespace {

TEST(LinkArgumentTest, TakesTheTextAndBlanksTheArgument) {
  char argument[] = "vexo://token=T0k3n+keystow_url=v+account_id=7";
  const std::string original = argument;
  LinkArgument link(argument);
  EXPECT_EQ(link.text(), original);
  EXPECT_EQ(std::string(argument, sizeof argument), std::string(sizeof argument, '\0'));
}

}  // namespace
}  // namespace gatehop
