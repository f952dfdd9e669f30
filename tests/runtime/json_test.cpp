#include "runtime/json.hpp"

#include <gtest/gtest.h>

namespace zorvane::runtime {
namespace {

TEST(StringParam, IsTheMemberOnlyWhenItIsAStringOfAnObject) {
  EXPECT_EQ(string_param(Json{{"k", "v"}}, "k"), "v");
  EXPECT_EQ(string_param(Json{{"k", ""}}, "k"), "");
  EXPECT_EQ(string_param(Json{{"k", 1}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json{{"k", nullptr}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json{{"j", "v"}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json::array({"k"}), "k"), std::nullopt);
  EXPECT_EQ(string_param(Json("k"), "k"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::runtime
