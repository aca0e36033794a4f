/*
 * Checks the summary helpers one by one and then the assembled text. The helper tests pin down
 * cutting, labelling, filtering and ordering on small inputs, with MakeTask building the tasks.
 * The two BuildStartupSummary tests start from Basic: one compares the whole output of a nearly
 * empty record, the other looks for fragments in a filled one. Wording changes in the summary
 * therefore have to be repeated here.
 */
#include "pkg/acp/summary.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace pelmo::acp {
namespace {

TEST(FirstLine, Table) {
  std::string sixty;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes instead of
  // code points would fail the table.
  for (int i = 0; i < 60; ++i) sixty += "字";
  std::string forty_eight;
  // Exactly at the default limit of 48, which must come back whole and without the ellipsis.
  for (int i = 0; i < 48; ++i) forty_eight += "字";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  hello\nworld", "hello"},
      {"[bg-wake abc] 后台任务完成提醒：\n详情", "后台任务完成提醒："},
      {"[only-tag]", "[only-tag]"},   // "]" is the last character: kept
      {"[unclosed tag", "[unclosed tag"},
      {sixty, forty_eight + "…"},
      {forty_eight, forty_eight},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.in), c.want) << c.in;
}

// Builds a task whose due time is a fixed base plus fire_offset_s, so only the differences between
// offsets matter for ordering and no test depends on the clock.
scheduler::Task MakeTask(std::string id, std::string kind, scheduler::Duration interval, bool one_shot,
                         std::string session, bool enabled, int fire_offset_s) {
  scheduler::Task t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.interval = interval;
  t.one_shot = one_shot;
  t.session_id = std::move(session);
  t.enabled = enabled;
  // Reads t.id because the parameter id has already been moved from.
  t.prompt = "do " + t.id;
  t.next_fire_at = scheduler::TimePoint{} + std::chrono::seconds(1000 + fire_offset_s);
  return t;
}

TEST(ScheduleCadence, Table) {
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "loop", 5min, false, "", true, 0)), "loop");
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "wakeup", 0s, false, "", true, 0)), "once");
  // The 5-minute interval is set on purpose: one_shot has to win over it.
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "schedule", 5min, true, "", true, 0)), "once");
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "schedule", 0s, false, "", true, 0)), "schedule");
  // Expected texts from here on also fix the duration format: zero minutes and seconds are written
  // out after hours, and fractions of a second are kept.
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "schedule", 2h + 30min, false, "", true, 0)), "every 2h30m0s");
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "schedule", 1500ms, false, "", true, 0)), "every 1.5s");
  EXPECT_EQ(ScheduleCadence(MakeTask("a", "schedule", 500ms, false, "", true, 0)), "every 500ms");
}

// The input is deliberately out of order: the three tasks that qualify have offsets 50, 10 and 1,
// and must come back as 1, 10, 50.
TEST(PendingTasksForSession, OwnAndSessionlessEnabledTasksEarliestFirst) {
  std::vector<scheduler::Task> all = {
      MakeTask("late", "schedule", 1min, false, "s1", true, 50),
      MakeTask("other", "schedule", 1min, false, "s2", true, 0),     // another session
      MakeTask("off", "schedule", 1min, false, "s1", false, 0),      // disabled
      MakeTask("global", "schedule", 1min, false, "", true, 10),     // no session: everywhere
      MakeTask("early", "wakeup", 0s, false, "s1", true, 1),
  };
  auto got = PendingTasksForSession(all, "s1");
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "early");
  EXPECT_EQ(got[1].id, "global");
  EXPECT_EQ(got[2].id, "late");
}

// Leaves the other models, the MCP lists, compaction and pending_tasks at their defaults, so each
// test sets just what it is about.
SummaryInput Basic() {
  SummaryInput in;
  in.main_model = "m-main";
  in.effort = "medium";
  in.show_tools = true;
  in.show_think = false;
  in.context_window = 200000;
  return in;
}

TEST(BuildStartupSummary, FreshSessionWithNothingConfigured) {
  SummaryInput in = Basic();
  in.classifier_model = "m-main";  // same as the main model: reads as fall-back
  // Blank but not empty, so the expected "-" depends on trimming.
  in.effort = "  ";
  std::string want =
      "🔧 **当前会话配置**\n\n"
      "**模型**\n"
      "- 主模型：`m-main`\n"
      "- 分类/压缩：_回退主模型_\n"
      "- 摘要：_回退主模型_\n"
      "- 记忆抽取：_回退主模型_\n"
      "- 识图：_未配置（describe_image 不可用）_\n"
      "- 思考等级：`-`\n"
      "\n**显示**\n"
      "- 工具调用：开\n"
      "- 思考过程：关\n"
      "\n**上下文**\n"
      "- 窗口：约 200K tokens\n"
      "- 自动压缩：未开启（`/auto-compact 15%` 开启）\n"
      "\n**MCP**：_无_\n";
  // Comparing the full string also proves what is absent: no used-token line while
  // last_input_tokens is 0, and no task section while pending_tasks is unset.
  EXPECT_EQ(BuildStartupSummary(in), want);
}

TEST(BuildStartupSummary, FullSessionShowsEverySection) {
  SummaryInput in = Basic();
  // The surrounding spaces must not show up between the backticks.
  in.summary_model = " sum-1 ";
  in.vision_model = "eye";
  in.auto_compact_spec = "15%";
  in.auto_compact_threshold = 30000;
  in.last_input_tokens = 12345;
  in.mcp = {{"everything", 11}};
  in.mcp_failed = {{"broken", "exec: not found"}};
  scheduler::Task wake = MakeTask("task_1", "wakeup", 0s, true, "s", true, 0);
  // Tag and second line must both vanish from the task row, which ties FirstLine to the builder.
  wake.prompt = "[bg-wakeup] 后台任务完成提醒：\nmore";
  in.pending_tasks = std::vector<scheduler::Task>{wake};
  std::string got = BuildStartupSummary(in);
  EXPECT_NE(got.find("- 摘要：`sum-1`\n"), std::string::npos) << got;
  EXPECT_NE(got.find("- 识图：`eye`\n"), std::string::npos);
  EXPECT_NE(got.find("- 自动压缩：开，阈值 15% = 30K tokens（约 15%）\n"), std::string::npos) << got;
  EXPECT_NE(got.find("- 当前已用：约 12.3K tokens\n"), std::string::npos) << got;
  // One fragment spans the heading, the connected server and the failed one, so their order and
  // the count of 1 are checked together.
  EXPECT_NE(got.find("\n**MCP**（1）\n- `everything`：11 个工具\n- ❌ **broken**：exec: not found\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\n**计划任务**（1 个待执行）\n- `task_1` once — 后台任务完成提醒：\n"), std::string::npos) << got;

  // The same record again with no known window: the threshold stays but its percentage goes, and
  // the now empty task list prints its placeholder.
  in.context_window = 0;
  in.pending_tasks = std::vector<scheduler::Task>{};
  got = BuildStartupSummary(in);
  EXPECT_NE(got.find("- 自动压缩：开，阈值 15% = 30K tokens\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\n**计划任务**：_无待执行_\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace pelmo::acp
