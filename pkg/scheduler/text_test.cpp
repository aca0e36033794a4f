/*
 * Pins down the scheduler's text handling: reading durations, cutting stored results, composing
 * the user turn of a fire and spotting the loop-end marker in streamed text. The duration and
 * scanner tests run tables of cases through a loop, while the others check values built by hand.
 * Messages are compared in full or by prefix, so a change of wording or spacing in text.cpp fails
 * here. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "pkg/scheduler/scheduler.h"

namespace pelmo::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsUnitWordsDaysAndPlainText) {
  struct Case {
    const char* text;
    Duration want;
    // Streamed into the failure message only; it plays no part in the comparison.
    const char* fault;
  } cases[] = {
      {"90s", 90s, "plain reader"},
      {"2Hours", 2h, "unit words are matched after lower-casing"},
      {"30seconds", 30s, "long word replaced before its short form"},
      {"5min", 5min, "\"min\" word"},
      {"1.5d", 36h, "fractional days"},
      {"1d12h", 36h, "days then the rest"},
      {"12h1d", 36h, "days taken out wherever they stand"},
      {"1d1d", 48h, "every day piece counts"},
      {"1d-2h", 22h, "a negative rest after days"},
      {"  3days ", 72h, "trimmed, plural day word"},
      {"-5m", -5min, "negative durations are allowed"},
      {"0s", 0s, "zero"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Has to end the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " (" << c.fault << ")";
  }
}

// Which text an error quotes depends on how far parsing got. A bare number is refused first and
// quoted as trimmed, while later errors quote the rewritten text: "3 days" has become "3 d", and
// the walk back from 'd' meets a space instead of a digit.
TEST(ParseDuration, RefusesWithTheTextsUsersSee) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "empty duration"},
      {"   ", "empty duration"},
      {"0", "duration \"0\" needs a unit (s/m/h/d) — e.g. 0s"},
      {"5", "duration \"5\" needs a unit (s/m/h/d) — e.g. 5s"},
      {"1.5e3", "duration \"1.5e3\" needs a unit (s/m/h/d) — e.g. 1.5e3s"},
      {"inf", "duration \"inf\" needs a unit (s/m/h/d) — e.g. infs"},
      {"3 days", "bad duration \"3 d\": 'd' without leading number"},
      {"5 minutes", "bad duration \"5 m\": time: unknown unit \" m\" in duration \"5 m\""},
      {"1.2.3d", "bad duration \"1.2.3d\": strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"5x", "bad duration \"5x\": time: unknown unit \"x\" in duration \"5x\""},
      {"99999999999d", "bad duration \"99999999999d\": day count out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

TEST(TruncateResult, TrimsAndCutsAtTwoHundredCodePoints) {
  const std::string two_hundred(200, 'x');
  EXPECT_EQ(TruncateResult("  " + two_hundred + "\n"), two_hundred) << "trimmed, not cut";
  EXPECT_EQ(TruncateResult(std::string(300, 'y')), std::string(200, 'y') + "...");
  // Each character takes three bytes in UTF-8, so a cut at 200 bytes would fall inside the 67th
  // one; the right cut is at byte 600.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "界";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "界";
  EXPECT_EQ(TruncateResult(wide), want + "...") << "counted in code points, never cut inside one";
  EXPECT_EQ(TruncateResult("   "), "");
}

TEST(FormatFireInjection, HeaderIterationAndProtocol) {
  Task wakeup;
  wakeup.id = "task_1";
  wakeup.kind = kKindWakeup;
  wakeup.prompt = "check the deploy";
  const std::string one_shot = FormatFireInjection(wakeup);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(one_shot.rfind("[scheduled fire · task=task_1 · kind=wakeup]\n[continuation protocol: 本次为 OneShot", 0), 0u)
      << one_shot;
  EXPECT_TRUE(one_shot.ends_with("]\n\ncheck the deploy"));
  EXPECT_EQ(one_shot.find("\n\n"), one_shot.rfind("\n\n")) << "the protocol holds no blank line";

  Task schedule;
  schedule.id = "task_2";
  schedule.kind = kKindSchedule;
  schedule.prompt = "p";
  // Runs already made; the header shows the coming one, hence iter=3.
  schedule.runs = 2;
  EXPECT_EQ(FormatFireInjection(schedule), "[scheduled fire · task=task_2 · kind=schedule · iter=3]\n\np");

  Task loop;
  loop.id = "task_3";
  loop.kind = kKindLoop;
  loop.prompt = "go";
  loop.runs = 2;
  loop.max_runs = 1000;
  EXPECT_EQ(FormatFireInjection(loop), "[scheduled fire · task=task_3 · kind=loop · iter=3/1000]\n\ngo");
  // A loop shows its iteration even before the first run, unlike the wakeup above.
  loop.max_runs = 0;
  loop.runs = 0;
  EXPECT_EQ(FormatFireInjection(loop), "[scheduled fire · task=task_3 · kind=loop · iter=1]\n\ngo");

  // Still of kind wakeup, so both protocol texts could apply; no_agent_stop is tested first and
  // wins.
  Task watch = wakeup;
  watch.no_agent_stop = true;
  watch.max_runs = 100;
  watch.runs = 4;
  const std::string w = FormatFireInjection(watch);
  EXPECT_EQ(w.rfind("[scheduled fire · task=task_1 · kind=wakeup · iter=5/100]\n[continuation protocol: 这是常驻盯防任务", 0),
            0u)
      << w;
  EXPECT_EQ(w.find("OneShot"), std::string::npos);
}

TEST(LoopDoneScanner, FindsTheMarkerWhereverItStands) {
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"one piece", {"all done [LOOP-DONE]"}, true},
      {"split across two pieces", {"all done [LOOP-", "DONE] bye"}, true},
      {"split across three pieces", {"[LO", "OP-DO", "NE]"}, true},
      // A scan that stops after 64 KiB of answer text misses these.
      {"after 70 KiB of text", {big, big, "finally [LOOP-DONE]"}, true},
      {"marker right at a piece boundary after a long piece", {big + "[LOOP-DON", "E]"}, true},
      {"absent", {big, "not done yet"}, false},
      {"only a prefix", {"[LOOP-DONE", "nope"}, false},
      {"empty pieces", {"", "[LOOP-", "", "DONE]"}, true},
  };
  for (const auto& c : cases) {
    // A fresh scanner for each case, since the kept tail and the seen flag last across Feed calls.
    // For "[LO", "OP-DO", "NE]" the tail grows to "[LOOP-DO" and the last piece completes the
    // marker.
    LoopDoneScanner s;
    for (const auto& p : c.pieces) s.Feed(p);
    EXPECT_EQ(s.seen(), c.seen) << c.name;
  }
}

}  // namespace
}  // namespace pelmo::scheduler
