/*
 * Checks the text form of a task in both directions and the wording of its decoding errors.
 * AppendTask writes into a string, DecodeTask reads that string back, and the result is compared
 * with the input; DecodeTasks gets an array built from the same text. The status test also runs
 * the counting in Stats, and the error table pins the parts of a message that tell which key or
 * value was wrong.
 */
#include "pkg/workloom/task.h"

#include <gtest/gtest.h>

namespace pelmo::workloom {
namespace {

using std::chrono::nanoseconds;

// Every field set to a value unlike its default, so a key that one end
// writes and the other does not read shows up as a mismatch here.
Task FullTask() {
  Task t;
  t.id = 41;
  t.parent_id = 7;
  t.name = "name \"quoted\" 名";
  t.description = "line one\nline two";
  t.status = TaskStatus::kBlocked;
  t.summary = "summary\twith tab";
  t.extra = {{"depends_on", "2,9"}, {"purpose", "a=b, c=d"}};
  t.stats = {.todo = 1, .in_progress = 2, .blocked = 3, .done = 4, .failed = 5, .skipped = 6, .cancelled = 7,
             .total = 28};
  // The fraction .123456789 needs all nine digits and .000000001 needs its eight leading zeros:
  // losing either changes the decoded time and fails the comparison.
  t.created_at = TimePoint(nanoseconds(1767323045123456789));
  t.updated_at = TimePoint(nanoseconds(1767323046000000001));
  return t;
}

TEST(WorkloomTaskTest, EncodedTaskDecodesFieldByField) {
  const Task in = FullTask();
  std::string text;
  AppendTask(text, in);
  auto out = DecodeTask(text);
  ASSERT_TRUE(out) << out.error().Text() << "\n" << text;
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->parent_id, in.parent_id);
  EXPECT_EQ(out->name, in.name);
  EXPECT_EQ(out->description, in.description);
  EXPECT_EQ(out->status, in.status);
  EXPECT_EQ(out->summary, in.summary);
  EXPECT_EQ(out->extra, in.extra);
  EXPECT_EQ(out->stats, in.stats);
  EXPECT_EQ(out->created_at, in.created_at);
  EXPECT_EQ(out->updated_at, in.updated_at);

  // The encoded text must be one complete object, with nothing around it that would break an
  // array. Checking the second element shows that decoding goes on past the comma.
  auto list = DecodeTasks("[" + text + "," + text + "]");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, in.name);
}

TEST(WorkloomTaskTest, EveryStatusRoundTripsAndCounts) {
  Stats counts;
  for (const auto s : {TaskStatus::kTodo, TaskStatus::kInProgress, TaskStatus::kBlocked, TaskStatus::kDone,
                       TaskStatus::kFailed, TaskStatus::kSkipped, TaskStatus::kCancelled}) {
    EXPECT_EQ(ParseStatus(StatusName(s)), s);
    Task t;
    t.status = s;
    std::string text;
    AppendTask(text, t);
    auto back = DecodeTask(text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->status, s) << text;
    counts.Add(s);
  }
  // Seven Add calls, one per status, leave 1 in each counter and 7 in the total. Adding these
  // counts to their own copy doubles the total as well, to 14.
  EXPECT_EQ(counts, (Stats{1, 1, 1, 1, 1, 1, 1, 7}));
  Stats twice = counts;
  twice.Add(counts);
  EXPECT_EQ(twice, (Stats{2, 2, 2, 2, 2, 2, 2, 14}));
}

TEST(WorkloomTaskTest, DecodeErrorsNameTheKey) {
  struct Case {
    const char* json;
    const char* want;  // part of the error
  } const cases[] = {
      {R"({"id":1,"status":"paused"})", "unknown status \"paused\""},
      {R"({"id":"1"})", "key \"id\" wants a whole number"},
      {R"({"name":3})", "key \"name\" wants a string"},
      {R"({"extra":{"k":1}})", "extra \"k\" wants a string"},
      {R"({"stats":[]})", "key \"stats\" wants an object"},
      {R"({"created_at":"yesterday"})", "key \"created_at\""},
      {R"([1])", "a task must be an object"},
  };
  for (const auto& c : cases) {
    auto t = DecodeTask(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_NE(t.error().Text().find(c.want), std::string::npos) << c.json << ": " << t.error().Text();
  }
  EXPECT_FALSE(DecodeTasks(R"({"id":1})")) << "a list must be an array";
  // A JSON null is an empty list, not an error, while a lone object is refused.
  auto none = DecodeTasks("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace pelmo::workloom
