#include "vault/record_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/failure.h"

namespace gatehop {
namespace {

std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

TEST(RecordFieldsTest, RequiredFieldsNameWhatIsMissing) {
  const Json record = {{"name", "web01"}, {"id", 7}};
  struct {
    Json record;
    const char* field;
    std::string failure;
  } cases[] = {
      {record, "name", ""},
      {record, "target", "target record has no \"target\""},
      {Json::array({"name"}), "name", "target record has no \"name\""},
      {nullptr, "name", "target record has no \"name\""},
      {record, "id", "target record's \"id\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(failure_of([&] { required_text(c.record, "target", c.field); }), c.failure);
  }
  EXPECT_EQ(required_field(record, "target", "id"), 7);
}

TEST(RecordFieldsTest, OptionalFieldsAndFlags) {
  const Json record = {{"yes", true}, {"one", 1},  {"text", "x"}, {"no", false},
                       {"zero", 0},   {"empty", ""}, {"null", nullptr}};
  EXPECT_EQ(optional_field(record, "text", "fallback"), "x");
  EXPECT_EQ(optional_field(record, "null", "fallback"), nullptr);
  EXPECT_EQ(optional_field(record, "missing", "fallback"), "fallback");
  EXPECT_EQ(optional_field(Json::array(), "text", "fallback"), "fallback");
  struct {
    const char* field;
    bool set;
  } flags[] = {{"yes", true},  {"one", true},   {"text", true},    {"no", false},
               {"zero", false}, {"empty", false}, {"null", false}, {"missing", false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.field);
    EXPECT_EQ(flag_field(record, f.field), f.set);
  }
  EXPECT_FALSE(flag_field(nullptr, "yes"));
}

TEST(RecordFieldsTest, ExclusiveCheckoutOnlyWhenTheTargetSaysSo) {
  EXPECT_TRUE(exclusive_checkout({{"permitted_checkout_types", "exclusive only"}}));
  for (const Json& other : {Json("multiple"), Json("any"), Json("Exclusive Only"), Json(true)}) {
    SCOPED_TRACE(other.dump());
    EXPECT_FALSE(exclusive_checkout({{"permitted_checkout_types", other}}));
  }
  EXPECT_EQ(failure_of([] { exclusive_checkout({{"name", "web01"}}); }),
            "target record has no \"permitted_checkout_types\"");
}

}  // namespace
}  // namespace gatehop
