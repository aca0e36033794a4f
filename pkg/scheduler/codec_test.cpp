/*
 * Pins down the JSON text that holds the task list: what EncodeFile writes, what DecodeFile
 * accepts beyond that, and what it refuses. The scheduler reads, merges and rewrites its file
 * through this pair. Where a task is unchanged in memory, Merge takes the file's copy, so a field
 * lost in the round trip would vanish from the table at the next sync.
 */
#include <gtest/gtest.h>

#include "pkg/scheduler/scheduler.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::scheduler {
namespace {

using namespace std::chrono_literals;

// Dereferenced without a check, so the text must be valid RFC 3339.
TimePoint At(const char* text) { return *textutil::ParseRFC3339(text); }

TEST(Codec, WritesKeysInOrderLeavesOutEmptyOnesAndEscapesLikeGo) {
  Task full;
  full.id = "task_a";
  full.kind = kKindWakeup;
  full.prompt = "watch <x> & y";
  full.interval = 5min;
  full.one_shot = true;
  full.max_runs = 3;
  full.runs = 1;
  full.no_agent_stop = true;
  full.session_id = "s1";
  full.folder = "/home/u/proj";
  full.created_at = At("2026-01-02T03:04:05.5Z");
  full.next_fire_at = At("2026-01-02T03:09:05Z");
  full.enabled = true;
  full.last_result = "ok";
  full.last_error = "bad";
  full.failures = 2;
  full.held_by = "4242:77";
  // Only the required fields are set, which shows that runs, enabled and the four times are
  // written even when zero or unset.
  Task bare;
  bare.id = "task_b";
  bare.kind = kKindSchedule;
  bare.prompt = "p";
  bare.interval = 24h;
  bare.created_at = At("2026-01-03T00:00:00Z");

  EXPECT_EQ(EncodeFile({full, bare}), R"([
  {
    "id": "task_a",
    "kind": "wakeup",
    "prompt": "watch \u003cx\u003e \u0026 y",
    "interval": "5m0s",
    "one_shot": true,
    "max_runs": 3,
    "runs": 1,
    "no_agent_stop": true,
    "session_id": "s1",
    "folder": "/home/u/proj",
    "created_at": "2026-01-02T03:04:05.5Z",
    "last_fired_at": "0001-01-01T00:00:00Z",
    "next_fire_at": "2026-01-02T03:09:05Z",
    "expires_at": "0001-01-01T00:00:00Z",
    "enabled": true,
    "last_result": "ok",
    "last_error": "bad",
    "failures": 2,
    "held_by": "4242:77"
  },
  {
    "id": "task_b",
    "kind": "schedule",
    "prompt": "p",
    "interval": "24h0m0s",
    "runs": 0,
    "created_at": "2026-01-03T00:00:00Z",
    "last_fired_at": "0001-01-01T00:00:00Z",
    "next_fire_at": "0001-01-01T00:00:00Z",
    "expires_at": "0001-01-01T00:00:00Z",
    "enabled": false
  }
])");
  EXPECT_EQ(EncodeFile({}), "[]");

  auto back = DecodeFile(EncodeFile({full, bare}));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  // Unset times are written as year 1 and must come back as TimePoint{}: FireDueNow takes any
  // other expires_at in the past as expired and turns the task off.
  EXPECT_EQ((*back)[0], full) << "a written task reads back unchanged";
  EXPECT_EQ((*back)[1], bare);
}

TEST(Codec, ReadsDurationsInEveryFormAndKeysInAnyCase) {
  auto got = DecodeFile(R"([
    {"ID": "a", "Interval": 60000000000, "ENABLED": true, "extra": [1, 2]},
    {"id": "b", "interval": "1d"},
    {"id": "c", "interval": null, "next_fire_at": "2026-01-02T03:04:05+02:00"},
    {"id": "d", "interval": ""},
    null,
    {"kind": "loop"}
  ])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 5u) << "a null entry is no task";
  // A bare number counts nanoseconds: 60000000000 is one minute.
  EXPECT_EQ((*got)[0].interval, 1min);
  EXPECT_TRUE((*got)[0].enabled);
  EXPECT_EQ((*got)[1].interval, 24h);
  EXPECT_EQ((*got)[2].interval, 0s);
  // 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ((*got)[2].next_fire_at, At("2026-01-02T01:04:05Z"));
  EXPECT_EQ((*got)[3].interval, 0s);
  // An entry without an id still decodes; ByID drops it later.
  EXPECT_EQ((*got)[4].id, "");
  EXPECT_EQ(EncodeFile({(*got)[0]}).find("\"interval\": \"1m0s\"") != std::string::npos, true);
}

TEST(Codec, RefusesWhatIsNotATaskList) {
  // One bad entry refuses the whole list. Load then reports an error, and SyncLocked moves the
  // file aside.
  const char* bad[] = {
      R"({"id": "a"})",                      // not an array
      R"([{"id": "a", "interval": "5"}])",   // a duration without unit
      R"([{"id": "a", "interval": true}])",  // neither text nor number
      R"([{"id": "a", "runs": "3"}])",       // a count as text
      R"([{"id": "a", "created_at": "yesterday"}])",
      R"([1])",
      "[",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeFile(text)) << text;
}

}  // namespace
}  // namespace pelmo::scheduler
