#include "pkg/httpkit/query.h"

#include <gtest/gtest.h>

namespace pelmo::httpkit {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Query, ItemsAndValues) {
  struct Case {
    std::string query;
    Items items;
    std::string token;  // QueryValue(query, "token")
  } cases[] = {
      {"a=1&token=abc&token=def", {{"a", "1"}, {"token", "abc"}, {"token", "def"}}, "abc"},
      {"token=a%2Db+c", {{"token", "a-b c"}}, "a-b c"},
      {"tok%65n=x", {{"token", "x"}}, "x"},  // the name is decoded too
      {"tokens=x", {{"tokens", "x"}}, ""},
      {"", {}, ""},
      {"token", {{"token", ""}}, ""},
      {"&&a=&", {{"a", ""}}, ""},
      {"v=%zz%4", {{"v", "%zz%4"}}, ""},   // a broken escape stays as written
      {"v=%41%42%4", {{"v", "AB%4"}}, ""},  // the last "%4" lacks a digit
      {"v=a=b", {{"v", "a=b"}}, ""},
      {"v=%26%3D", {{"v", "&="}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseQuery(c.query), c.items) << c.query;
    EXPECT_EQ(QueryValue(c.query, "token"), c.token) << c.query;
  }
}

}  // namespace
}  // namespace pelmo::httpkit
