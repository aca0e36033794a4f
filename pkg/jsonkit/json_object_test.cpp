/*
 * Checks that an empty object reads the same whether default-made or built from {}, and that a
 * copy keeps its own tree when its source is reassigned.
 */
#include "pkg/jsonkit/json_object.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pelmo::jsonkit {
namespace {

TEST(JsonObject, CopiesAreDeepAndEmptyReadsAsAnObject) {
  JsonObject empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.value().is_object());
  EXPECT_TRUE(JsonObject(nlohmann::json::object()).empty());

  JsonObject a(nlohmann::json{{"k", 1}});
  JsonObject b = a;
  a = JsonObject(nlohmann::json{{"k", 2}, {"m", 3}});
  EXPECT_EQ(b.value(), (nlohmann::json{{"k", 1}})) << "a copy must not follow its source";
  EXPECT_EQ(a.size(), 2u);
  // The move takes over the two-member tree, so m is still 3.
  JsonObject moved = std::move(a);
  EXPECT_EQ(moved.value()["m"], 3);
}

}  // namespace
}  // namespace pelmo::jsonkit
