/*
 * Checks the JSON helpers of the providers: how floats are written, what ParseRaw refuses, how
 * depth is counted, and how a broken event is reported. The tests share no state, except that the
 * locale test changes the process's LC_NUMERIC and LOCPATH for a while. It has to put both back
 * before it ends.
 */
#include "pkg/llm/providers/common/wire.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::providers::common {
namespace {

TEST(ProviderWireTest, Float32KeepsTheWrittenValue) {
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"t", Float32Value(0.7f)}}), R"({"t":0.7})");
  // The text read back is "1", but the value stays a floating-point number in JSON, so it is
  // dumped as 1.0 and not 1.
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"t", Float32Value(1.0f)}}), R"({"t":1.0})");
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"t", Float32Value(0.1f)}}), R"({"t":0.1})");
}

// A front end may call setlocale; in a locale whose decimal separator is a
// comma, reading "0.7" through the C locale gives 0 and every temperature
// sent would be 0.
TEST(ProviderWireTest, Float32IgnoresTheProcessLocale) {
  const pelmo::testkit::TempDir dir("locale");
  const std::string build = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) PELMO_MISSING_PEER() << "localedef cannot build a de_DE locale here";
  // An optional, so that reset() can end the override before the results are checked and not at
  // the end of the scope.
  std::optional<pelmo::testkit::ScopedEnv> locpath(std::in_place, "LOCPATH", dir.path());
  // Copied into a string because a later setlocale call may overwrite the buffer the returned
  // pointer refers to.
  const std::string saved_numeric = std::setlocale(LC_NUMERIC, nullptr);
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  // Filled while the comma locale is active but compared after the old one is back, so a failed
  // check cannot leave the process switched.
  std::string seven, quarter;
  if (switched) {
    seven = Dump(nlohmann::ordered_json{{"t", Float32Value(0.7f)}});
    // A reader that stops at the dot would turn 1.25 into 1.0, so this value shows a lost fraction
    // even where the whole part is not 0.
    quarter = Dump(nlohmann::ordered_json{{"t", Float32Value(1.25f)}});
  }
  std::setlocale(LC_NUMERIC, saved_numeric.c_str());
  locpath.reset();
  if (!switched) PELMO_MISSING_PEER() << "the de_DE locale would not load";
  EXPECT_EQ(seven, R"({"t":0.7})");
  EXPECT_EQ(quarter, R"({"t":1.25})");
}

TEST(ProviderWireTest, ParseRawRefusesBrokenAndTooDeepJSON) {
  EXPECT_TRUE(ParseRaw(R"({"b":1,"a":2})").has_value());
  EXPECT_EQ(Dump(*ParseRaw(R"({"b":1,"a":2})")), R"({"b":1,"a":2})") << "key order is kept";
  EXPECT_FALSE(ParseRaw(R"({"path": "/tm)").has_value());
  EXPECT_FALSE(ParseRaw("").has_value());
  // Dumping a deeper tree would recurse once per level.
  EXPECT_FALSE(ParseRaw(std::string(100000, '[') + std::string(100000, ']')).has_value());
  // 100 levels are well under kMaxJSONDepth (512), so nesting alone is no reason to refuse.
  EXPECT_TRUE(ParseRaw(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(ProviderWireTest, DepthAndNonFinite) {
  EXPECT_EQ(Depth(nlohmann::json::parse("1")), 0);
  // The object counts 1, the outer array 2 and the inner array 3; the scalar inside adds nothing.
  EXPECT_EQ(Depth(nlohmann::json::parse(R"({"a":[[1]]})")), 3);
  // The walk gives up at the 11th container, so the result is limit + 1 = 11 and not the real
  // depth of 50.
  EXPECT_EQ(Depth(nlohmann::json::parse(std::string(50, '[') + std::string(50, ']')), 10), 11);
  nlohmann::json j = {{"a", {1.0, 2}}};
  EXPECT_FALSE(HasNonFinite(j));
  // The NaN sits in an array inside an object, so finding it requires going down through both
  // containers.
  j["a"].push_back(std::nan(""));
  EXPECT_TRUE(HasNonFinite(j));
}

TEST(ProviderWireTest, ParseEventDataNamesTheFault) {
  auto ok = ParseEventData("x.stream", R"({"a":1})");
  ASSERT_TRUE(ok.has_value());
  // The string is never closed, so parsing fails with all 5000 bytes in the token the parser may
  // quote.
  auto bad = ParseEventData("x.stream", std::string("{\"t\":\"") + std::string(5000, 'y'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), errs::Kind::kProtocol);
  EXPECT_EQ(bad.error().op(), "x.stream");
  EXPECT_TRUE(bad.error().msg().starts_with("malformed event data: ")) << bad.error().msg();
  // The prefix takes 22 bytes, the reason at most 200 for this ASCII input, and the "..." 3: 225
  // in all, under the bound.
  EXPECT_LT(bad.error().msg().size(), 300u) << "a long broken value is not copied whole into the error";
}

}  // namespace
}  // namespace pelmo::providers::common
