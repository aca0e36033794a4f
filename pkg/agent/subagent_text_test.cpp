// The texts the sub-agent runner writes: durations, ids, tails, and the
// answers of a done, halted, cancelled and promoted child.
#include "pkg/agent/subagent.h"

#include <gtest/gtest.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Texts ----

TEST(SubAgentTextTest, Durations) {
  // The wanted texts are cut, not rounded: 1260 ms gives "1.2s" and 59900 ms gives "59s". Below a
  // millisecond nothing is left but "0s", and once hours show, the seconds are dropped, so 3h2m5s
  // reads "3h2m0s".
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {std::chrono::microseconds(400), "0s"},
      {milliseconds(350), "350ms"},
      {milliseconds(1260), "1.2s"},
      {milliseconds(59900), "59s"},
      {seconds(125), "2m5s"},
      {std::chrono::hours(3) + std::chrono::minutes(2) + seconds(5), "3h2m0s"},
  };
  // All cases fail on this same line, so the nanosecond count is what tells them apart.
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want) << c.d.count();
}

TEST(SubAgentTextTest, IdsAndTails) {
  EXPECT_EQ(BackgroundTaskID("Scan logs now", 42), "sub.scan.42");
  EXPECT_EQ(SubAgentIDFromTask("sub.scan.42", 42), "scan.42");
  EXPECT_EQ(BackgroundTaskID("  ", 7), "sub.background.7");
  // Two characters of three bytes each: six bytes become two underscores, not six.
  EXPECT_EQ(BackgroundTaskID("\xE6\x89\xAB\xE6\x8F\x8F logs", 7), "sub.__.7") << "one '_' per character";
  EXPECT_EQ(BackgroundTaskID(" lead", 7), "sub..7") << "a leading space gives an empty word";
  EXPECT_EQ(BackgroundTaskID("Fix/Path$ x", 7), "sub.fix_path_.7");
  // With nothing after "sub." the id falls back to the number passed in; above, "sub.scan.42"
  // already carries its own.
  EXPECT_EQ(SubAgentIDFromTask("sub.", 9), "9");

  EXPECT_EQ(TailString(""), "");
  EXPECT_EQ(TailString("a\nb\rc"), "a b c");
  // 181 bytes, with the three-byte character at offsets 100 to 102. A cut 79 or 80 bytes from the
  // end lands inside it, so the tail starts at offset 103 and keeps just the 78 'y'.
  const std::string tail = TailString(std::string(100, 'x') + "\xE4\xB8\xAD" + std::string(78, 'y'));
  EXPECT_TRUE(tail.starts_with("\xE2\x80\xA6")) << "cut inside a character moves to the next one";
  EXPECT_EQ(tail, "\xE2\x80\xA6" + std::string(78, 'y'));

  // A blank second argument turns "off" into "medium", and a space counts as blank; "high" stands
  // without one.
  EXPECT_EQ(SubAgentEffort("off", " "), "medium");
  EXPECT_EQ(SubAgentEffort("", ""), "medium");
  EXPECT_EQ(SubAgentEffort("off", "gpt-x"), "off");
  EXPECT_EQ(SubAgentEffort("high", ""), "high");
}

TEST(SubAgentTextTest, ResultTexts) {
  SubAgentProgress p;
  EXPECT_EQ(ProgressBody(p), "[running \xC2\xB7 step=0]\n(sub-agent working \xE2\x80\x94 no assistant text emitted yet)");
  p.collected = std::string(1000, 'z');
  p.last_tool = "grep";
  p.in_tool = true;
  p.tool_calls = 3;
  const std::string body = ProgressBody(p);
  EXPECT_TRUE(body.starts_with("[running \xC2\xB7 step=3 \xC2\xB7 last_tool=grep(in-progress)]\n\xE2\x80\xA6")) << body;
  // The 100 bytes over 700 leave room for the status line and the ellipsis before the kept text.
  EXPECT_LE(body.size(), 700u + 100u);

  EXPECT_EQ(FormatSubAgentDone(" ", milliseconds(1500)),
            "[done \xC2\xB7 elapsed=1.5s]\n\n(sub-agent finished but produced no text)");
  EXPECT_EQ(FormatSubAgentLoopLimit("", seconds(2)), "[SUBAGENT_HALTED_MAX_STEPS]\n[elapsed=2s]\n\n");
  EXPECT_EQ(FormatSubAgentCanceled("", milliseconds(5), errs::Error::Of(errs::kCanceled)),
            "[canceled \xC2\xB7 elapsed=5ms \xC2\xB7 reason: context canceled]\n\n(no partial output captured before "
            "cancellation)");

  SubAgentProgress q;
  EXPECT_EQ(FormatSubAgentInProgress(seconds(180), q, seconds(2), "sub.1"),
            "[in-progress \xC2\xB7 elapsed=3m0s \xC2\xB7 step=0 \xC2\xB7 tool=(initializing) \xC2\xB7 tool_state=idle "
            "\xC2\xB7 idle=2s \xC2\xB7 task_id=sub.1]\nlater: bash_background_query(task_id=\"sub.1\")");
  q.last_tool = std::string(300, 't');
  q.collected = "abc";
  const std::string cut = FormatSubAgentInProgress(seconds(1), q, seconds(0), "sub.1");
  // 347 bytes and "...", less when byte 347 falls inside a character.
  EXPECT_LE(cut.size(), 350u);
  // Backing out of a UTF-8 character drops at most three bytes: 347 - 3 + 3 dots = 347, the lower
  // bound.
  EXPECT_GE(cut.size(), 347u);
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_TRUE(textutil::ValidUTF8(cut)) << "never cut inside a character";
}

}  // namespace
}  // namespace pelmo::agent
