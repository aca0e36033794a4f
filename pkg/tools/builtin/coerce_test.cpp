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
      {R"({"n":"1e3","b":"TRUE"})", R"({"n":1000,"b":true})"},  // whole in any notation; case of booleans
      {R"({"n":"640.0"})", R"({"n":640})"},
      {R"({"n":"1e30"})", R"({"n":"1e30"})"},        // out of the 64-bit range
      {R"({"b":"yes"})", R"({"b":"yes"})"},
      {R"({"x":"abc"})", R"({"x":"abc"})"},
      {"not json", "not json"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceArgsBySchema(c.in, schema), c.want) << c.in;
}

TEST(CoerceArgsBySchemaTest, TypeListsPreferIntegerThenNumberThenBoolean) {
  const std::string schema = R"({"properties":{
    "x":{"type":["number","integer"]},"y":{"type":["boolean","number"]},"z":{"type":["null","boolean"]},
    "w":{"type":[5,"integer"]}}})";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"x":" 640 ","y":"380"})", R"({"x":640,"y":380.0})"},
      {R"({"x":"640.5"})", R"({"x":"640.5"})"},  // integer is tried alone, even with number listed
      {R"({"y":"true"})", R"({"y":"true"})"},    // number listed: boolean is not tried
      {R"({"z":"False","w":"7"})", R"({"z":false,"w":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceArgsBySchema(c.in, schema), c.want) << c.in;
}

}  // namespace
}  // namespace pelmo::tools::builtin
