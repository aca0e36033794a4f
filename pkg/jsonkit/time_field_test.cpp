#include "pkg/jsonkit/time_field.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/jsonkit/go_escape.h"

namespace pelmo::jsonkit {
namespace {

using textutil::TimePoint;

const TimePoint kSet = TimePoint{} + std::chrono::seconds(1136214245);  // 2006-01-02T15:04:05Z
const TimePoint kKept = TimePoint{} + std::chrono::seconds(42);

struct Case {
  const char* json;
  TimePoint want;
  std::optional<std::string> error;  // the failure text, when one is expected
};

// read(reader, out) over c.json, out starting as kKept.
template <typename Read>
void Check(const Case& c, Read&& read) {
  SCOPED_TRACE(c.json);
  const auto j = nlohmann::json::parse(c.json);
  TimePoint got = kKept;
  Reader<nlohmann::json> r(j);
  read(r, got);
  EXPECT_EQ(got, c.want);
  if (c.error) {
    ASSERT_TRUE(r.error().has_value());
    EXPECT_EQ(r.error()->Text(), *c.error);
  } else {
    EXPECT_TRUE(r.ok()) << r.error()->Text();
  }
}

TEST(GetTime, ReadsGoTimesAndKeepsWhatIsAbsent) {
  const Case cases[] = {
      {R"({"at":"2006-01-02T15:04:05Z"})", kSet, std::nullopt},
      {R"({"at":"2006-01-02T23:49:05+08:45"})", kSet, std::nullopt},
      // Go's zero time is the zero time point, not a failure (year 1 is
      // outside the clock).
      {R"({"at":"0001-01-01T00:00:00Z"})", TimePoint{}, std::nullopt},
      // Absent, null and "" leave the value as it was.
      {R"({})", kKept, std::nullopt},
      {R"({"at":null})", kKept, std::nullopt},
      {R"({"at":""})", kKept, std::nullopt},
      {R"({"at":12})", kKept, "at: type must be string, but is number"},
      {R"({"at":"yesterday"})", kKept,
       R"(at: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
  };
  for (const auto& c : cases) Check(c, [](Reader<nlohmann::json>& r, TimePoint& out) { GetTime(r, "at", out); });
}

// A whole value read as a time: unlike a field, "" is no time and fails.
TEST(ReadTime, ReadsTheValueItself) {
  const Case cases[] = {
      {R"("2006-01-02T15:04:05Z")", kSet, std::nullopt},
      {R"("0001-01-01T00:00:00Z")", TimePoint{}, std::nullopt},
      {"null", kKept, std::nullopt},
      {R"("")", kKept, R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"true", kKept, "type must be string, but is boolean"},
  };
  for (const auto& c : cases) Check(c, [](Reader<nlohmann::json>& r, TimePoint& out) { ReadTime(r, out); });
}

TEST(GoKeyIs, ExactElseCaseFolded) {
  EXPECT_TRUE(GoKeyIs("StartedAt", "StartedAt"));
  EXPECT_TRUE(GoKeyIs("startedat", "StartedAt"));
  EXPECT_TRUE(GoKeyIs("STARTEDAT", "StartedAt"));
  EXPECT_TRUE(GoKeyIs("\xE2\x84\xAAind", "kind"));  // KELVIN SIGN folds to k
  EXPECT_FALSE(GoKeyIs("started_at", "StartedAt"));
  EXPECT_FALSE(GoKeyIs("StartedAtTurn", "StartedAt"));
}

}  // namespace
}  // namespace pelmo::jsonkit
