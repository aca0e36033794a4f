#include "pkg/tools/builtin/coerce.h"

#include <gtest/gtest.h>

namespace pelmo::tools::builtin {
namespace {

TEST(CoerceArgsBySchemaTest, Table) {
  const std::string schema = R"({"type":"object","properties":{
    "n":{"type":"integer"},"x":{"type":"number"},"b":{"type":"boolean"},"s":{"type":"string"}}})";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"n":"200"})", R"({"n":200})"},
      {R"({"n":" -3 "})", R"({"n":-3})"},
      {R"({"x":"1.5","b":"true"})", R"({"x":1.5,"b":true})"},
      {R"({"b":"false"})", R"({"b":false})"},
      {R"({"s":"12"})", R"({"s":"12"})"},            // declared string: untouched
      {R"({"n":"12abc"})", R"({"n":"12abc"})"},      // not a number: the decoder reports it
      {R"({"n":"1.5"})", R"({"n":"1.5"})"},          // not an integer
      {R"({"other":"7"})", R"({"other":"7"})"},      // not in the schema
      {R"({"n": 5})", R"({"n": 5})"},                // nothing to convert: text unchanged
      {"not json", "not json"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceArgsBySchema(c.in, schema), c.want) << c.in;
}

}  // namespace
}  // namespace pelmo::tools::builtin
