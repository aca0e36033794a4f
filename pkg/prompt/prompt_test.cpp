/*
 * Checks the builders' output as literal text, so headings, tags, notes and line breaks are all
 * held in place. The prompt tests call Build, Preamble and ShellBlock; the envelope tests call
 * BuildTurnEnvelopeAt with the constant time from Fixed, which keeps the clock out of the result.
 * Expected strings often run from the end of one piece into the start of the next, so a break
 * added or lost at a seam fails a test. Several also quote words of the compiled-in texts, so
 * editing those resources can require a change here.
 */
#include "pkg/prompt/prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::prompt {
namespace {

// Shared by the mode, heading and persona tests; a change to the opening of the general preamble
// has to be made here as well.
constexpr char kGeneralStart[] = "你是 Quillo，一个通用个人助理。";

// The search resumes one byte after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// Splits the output into preamble, environment and self-config line, peeling each off the front in
// turn; whatever is left after one step must begin with the next piece.
TEST(PromptTest, EmptyRecordGivesPreambleEnvironmentAndSelfConfigOnly) {
  std::string out = Build(BuildInput{});
  const std::string pre = Preamble("");
  // rfind with position 0 can match only at the very start, which makes it a prefix test that does
  // not scan the rest; the tests below use it the same way.
  ASSERT_EQ(out.rfind(pre, 0), 0u);
  std::string rest = out.substr(pre.size());
  // The system and processor are literals, so this expectation holds for a Linux build on x86-64.
  // The empty cwd leaves the space after "Cwd:" in place.
  const std::string env = "\n\n## Environment\n- OS: linux/amd64\n- Cwd: \n";
  ASSERT_EQ(rest.rfind(env, 0), 0u) << rest;
  std::string self = rest.substr(env.size());
  EXPECT_EQ(self.rfind("- Self-config: your own settings (MCP servers, models, effort, etc.) live in "
                       "~/.pelmo/config.toml.",
                       0),
            0u)
      << self;
  EXPECT_TRUE(self.ends_with("Changes take effect after a restart.\n")) << self;
  // The line must end with a break, as checked above, so a count of one means that nothing follows
  // it.
  EXPECT_EQ(Count(self, "\n"), 1u) << "the self-config line is the last thing";
}

// Mode names are compared exactly: "Plan" and "Worker" differ from the known names only in case
// and still get the general preamble, as do the empty and the unlisted names.
TEST(PromptTest, PreambleByExactMode) {
  struct Case {
    const char* mode;
    const char* starts;
  } cases[] = {
      {"plan", "You are Quillo in PLAN mode."},
      {"worker", "你是主助手派出来的 worker 子助手"},
      {"Plan", kGeneralStart},
      {"PLAN", kGeneralStart},
      {"primary", kGeneralStart},
      {"primary-bypass", kGeneralStart},
      {"", kGeneralStart},
      {"Worker", kGeneralStart},
  };
  for (const auto& c : cases) {
    BuildInput in;
    in.mode = c.mode;
    std::string out = Build(in);
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << "mode " << c.mode;
    std::string pre = Preamble(c.mode);
    EXPECT_FALSE(pre.empty());
    // Build puts its own breaks after the preamble, so one left at its end would add a blank line
    // before the next section.
    EXPECT_NE(pre.back(), '\n') << "a preamble ends without a line break";
  }
  // The plan and general preambles carry their key rules.
  EXPECT_NE(Preamble("plan").find("`exit_plan_mode`"), std::string::npos);
  // These are the beginnings of the headings, some of which go on after the quoted part; a count
  // of one also catches a section pasted in twice.
  for (const char* heading : {"## 工作原则", "## 工具使用", "## 信息处理策略", "## 信息归档原则", "## 破坏性操作规则",
                              "## Shell 命令策略", "## 长任务观测策略", "## 记忆策略", "## 上下文与冷存储",
                              "## 停止条件", "## 回复用户的硬规则"}) {
    EXPECT_EQ(Count(Preamble(""), heading), 1u) << heading;
  }
}

// Each preamble's headings, exactly and in order; the texts under them are
// free, the headings are what other texts and users refer to.
TEST(PromptTest, PreambleHeadingsInOrder) {
  struct Case {
    const char* mode;
    const char* opening;
    std::vector<std::string> headings;
  } cases[] = {
      {"plan", "You are Quillo in PLAN mode.", {"## Hard rules", "## Workflow"}},
      {"worker", "你是主助手派出来的 worker 子助手", {"## 原则"}},
      {"primary",
       kGeneralStart,
       {"## 工作原则", "## 工具使用", "## 信息处理策略：先定向探查，再精准行动",
        "## 信息归档原则（核心：上下文不可靠，重要的事必须落盘）", "## 破坏性操作规则（严格执行，不得绕过）",
        "## Shell 命令策略", "## 长任务观测策略（关键：别贴身傻查，要节流或让位）", "## 记忆策略",
        "## 上下文与冷存储", "## 停止条件", "## 回复用户的硬规则（避免静默结束）"}},
  };
  // Collects the lines that start with two hashes and a space, so a deeper heading with three
  // hashes is left out. A last line without a break ends at pre.size(), and the step to end + 1
  // then stops the loop.
  for (const auto& c : cases) {
    const std::string pre = Preamble(c.mode);
    EXPECT_EQ(pre.rfind(c.opening, 0), 0u) << c.mode;
    std::vector<std::string> got;
    for (size_t at = 0; at < pre.size();) {
      size_t end = pre.find('\n', at);
      if (end == std::string::npos) end = pre.size();
      std::string line = pre.substr(at, end - at);
      if (line.rfind("## ", 0) == 0) got.push_back(line);
      at = end + 1;
    }
    EXPECT_EQ(got, c.headings) << c.mode;
  }
}

TEST(PromptTest, SectionsInFixedOrder) {
  BuildInput in;
  // Filled in an order unlike the output's.
  in.user_rules = "rules";
  in.user_basic = "basic";
  in.project_instructions = "instr";
  in.compact_brief = "brief";
  in.project_memory_index = "pmi";
  in.user_memory_index = "umi";
  in.skill_index = "idx";
  in.always_on_skills = "always";
  in.persona_soul = "soul";
  in.persona_name = "Ada";
  in.cwd = "/w";
  std::string out = Build(in);
  // Most entries run on into the body, the closing tag and the first words of the note, so each
  // also ties a field to its own section. With no shell name set, the self-config bullet comes
  // right after the Cwd line.
  const char* headings[] = {
      "\n\n## Agent persona\n<agent_persona>\n你是 Ada。\n\nsoul\n</agent_persona>\nThis describes WHO you are",
      "\n## Skills (always on)\n以下是项目 / 用户级强制启用的技能手册，照着做：\n\nalways\n",
      "\n## Available skills (index only)\n",
      "\n\n## Environment\n- OS: linux/amd64\n- Cwd: /w\n- Self-config:",
      "\n## User memory index (full catalog)\n<user_memory_index>\numi\n</user_memory_index>\nFlat list",
      "\n## Project memory index (full catalog)\n<project_memory_index>\npmi\n</project_memory_index>\n",
      "\n## Recap (compressed session brief)\nbrief\nThe section above is a compressed brief",
      "\n\n## Project instructions\n<project_instructions>\ninstr\n</project_instructions>\nThese instructions",
      "\n## User basic\n<user_basic>\nbasic\n</user_basic>\nIdentity card",
      "\n## User hard rules\n<user_rules>\nrules\n</user_rules>\nThese are user-level binding rules",
  };
  size_t last = 0;
  for (const char* h : headings) {
    size_t at = out.find(h);
    ASSERT_NE(at, std::string::npos) << h;
    // The comparison is strict even for the first entry, whose position is above 0 because the
    // preamble stands before it.
    EXPECT_GT(at, last) << "out of order: " << h;
    last = at;
  }
  EXPECT_TRUE(out.ends_with("(when in doubt, follow it).\n"));
}

TEST(PromptTest, PersonaEdges) {
  BuildInput name_only;
  name_only.persona_name = "Ada";
  EXPECT_EQ(Build(name_only).find("Agent persona"), std::string::npos);

  BuildInput soul_only;
  soul_only.persona_soul = "  calm  ";
  std::string out = Build(soul_only);
  EXPECT_NE(out.find("<agent_persona>\ncalm\n</agent_persona>\n"), std::string::npos);
  EXPECT_EQ(out.find("你是 "), out.find(kGeneralStart)) << "no name line besides the preamble's own";

  // Emptiness is judged before trimming, so blanks keep the section and only its body disappears.
  BuildInput blank;
  blank.persona_soul = " \n\t";
  EXPECT_NE(Build(blank).find("<agent_persona>\n\n</agent_persona>\n"), std::string::npos);
}

TEST(PromptTest, TrimmingPerField) {
  BuildInput in;
  in.always_on_skills = "  keep me  \n";
  in.skill_index = "\n- a: b\n";
  in.user_memory_index = "\n  - x\n  ";
  in.compact_brief = " brief ";
  in.project_instructions = "\n instr \n";
  in.user_basic = "  me  ";
  std::string out = Build(in);
  // Of the three breaks after "keep me", one belongs to the value, one is added after it, and one
  // opens the next heading.
  EXPECT_NE(out.find("照着做：\n\n  keep me  \n\n\n## Available skills"), std::string::npos) << "unchanged, one break";
  // Four breaks follow "b" here: the value's own, the one added after it, and the two that open
  // the environment section.
  EXPECT_NE(out.find("playbook。调过的会在下一轮自动注入一次。\n\n\n- a: b\n\n\n\n## Environment"), std::string::npos);
  EXPECT_NE(out.find("<user_memory_index>\n- x\n</user_memory_index>"), std::string::npos);
  EXPECT_NE(out.find("(compressed session brief)\n brief \nThe section"), std::string::npos);
  // Project instructions keep their outer spaces and breaks although they use the same tagged
  // layout as the trimmed user page below.
  EXPECT_NE(out.find("<project_instructions>\n\n instr \n\n</project_instructions>"), std::string::npos);
  EXPECT_NE(out.find("<user_basic>\nme\n</user_basic>"), std::string::npos);
}

TEST(PromptTest, ShellBlocks) {
  struct Case {
    const char* shell;
    const char* first_line;  // empty: no block
  } cases[] = {
      {"bash", ""},
      {"", ""},
      {"Pwsh", ""},
      {"pwsh", "- Shell: PowerShell 7 (pwsh).\n"},
      {"git-bash", "- Shell: Git Bash (MSYS).\n"},
      {"cmd", "- Shell: sh "},
      {"sh", "- Shell: sh "},
  };
  for (const auto& c : cases) {
    BuildInput in;
    in.shell_name = c.shell;
    in.cwd = "/w";
    std::string out = Build(in);
    size_t cwd = out.find("- Cwd: /w\n");
    ASSERT_NE(cwd, std::string::npos);
    // 10 is the length of the Cwd line just found, its line break included, so after starts at
    // whatever follows it.
    std::string after = out.substr(cwd + 10);
    // Names without a block need their own branch: an empty first_line is a prefix of any text, so
    // the check in the other branch would pass whatever the output held.
    if (std::string(c.first_line).empty()) {
      EXPECT_EQ(after.rfind("- Self-config:", 0), 0u) << c.shell;
      EXPECT_EQ(ShellBlock(c.shell), "") << c.shell;
    } else {
      EXPECT_EQ(after.rfind(c.first_line, 0), 0u) << c.shell;
      std::string block = ShellBlock(c.shell);
      EXPECT_TRUE(block.ends_with("tools to a batch file.\n")) << c.shell << ": the batch-file bullet closes it";
      EXPECT_EQ(Count(block, "- When a .bat or .cmd file must be written"), 1u) << c.shell;
      // The block must be followed at once by the self-config bullet, with no blank line between
      // them.
      EXPECT_EQ(after.rfind(block + "- Self-config:", 0), 0u) << c.shell;
    }
  }
}

std::chrono::system_clock::time_point Fixed() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797283192));  // 2026-12-14T21:19:52Z
}

// The whole envelope is compared, which also fixes the two breaks after the closing tag.
TEST(EnvelopeTest, EmptyRecord) {
  EXPECT_EQ(BuildTurnEnvelopeAt(BuildInput{}, Fixed()),
            "<turn_context>\n\n## Current time\n- UTC: 2026-12-14T21:19:52Z\n</turn_context>\n\n");
}

TEST(EnvelopeTest, SectionsInOrderAndOnlyGoalTrimmed) {
  BuildInput in;
  in.background_tasks = "task_1 failed\n";
  in.recalled_project_memory = " proj ";
  in.recalled_user_memory = " user ";
  in.activated_skills = " skill ";
  in.pins = "<pins>\n  <pin label=\"a\">x</pin>\n</pins>";
  in.user_goal = "   ship it\n";
  in.user_input = "NOT SHOWN";
  in.project_instructions = "NOT IN ENVELOPE";
  std::string out = BuildTurnEnvelopeAt(in, Fixed());
  const char* parts[] = {
      "<turn_context>\n",
      "\n## User goal (user-locked, highest priority)\n<user_goal>\nship it\n</user_goal>\n用户用 /goal 强制锁定",
      "\n## Pins (must remember)\n<pins>\n  <pin label=\"a\">x</pin>\n</pins>\nSticky facts kept across compression",
      "\n## Skills (activated for this turn)\n根据当前话题判断可能相关的技能手册（一次性注入，下一轮不再附带，需要时用 "
      "skill_view 重新拉取）：\n\n skill \n",
      "\n## Recalled user memory\n<recalled_user_memory>\n user \n</recalled_user_memory>\nStable user-level facts",
      "\n## Recalled project memory\n<recalled_project_memory>\n proj \n</recalled_project_memory>\nProject-specific",
      "\n## Background tasks\n<background_tasks>\ntask_1 failed\n</background_tasks>\nDecide what to do with these",
      "at minimum ack them.\n\n## Current time\n- UTC: 2026-12-14T21:19:52Z\n</turn_context>\n\n",
  };
  size_t last = 0;
  for (const char* p : parts) {
    // Each search starts at the previous match, so a part that occurs only earlier in the output
    // is reported as missing; this is what checks the order.
    size_t at = out.find(p, last);
    ASSERT_NE(at, std::string::npos) << p << "\n---\n" << out;
    last = at;
  }
  EXPECT_TRUE(out.ends_with("</turn_context>\n\n"));
  EXPECT_EQ(out.find("NOT SHOWN"), std::string::npos);
  EXPECT_EQ(out.find("NOT IN ENVELOPE"), std::string::npos);
  // user_input must stay out of the system prompt as well as the envelope. The project
  // instructions are checked against the envelope alone, since Build does print them.
  EXPECT_EQ(Build(in).find("NOT SHOWN"), std::string::npos);
}

TEST(EnvelopeTest, BackgroundGuidanceIsExact) {
  BuildInput in;
  in.background_tasks = "t";
  std::string out = BuildTurnEnvelopeAt(in, Fixed());
  // 20 is the length of the closing tag with its line break, so start is the first byte of the
  // guidance.
  size_t start = out.find("</background_tasks>\n") + 20;
  size_t end = out.find("\n## Current time");
  // The span holds the guidance and the one break after it, since the next break already belongs
  // to the time heading: 435 bytes of text plus 1. Sizes are in bytes, and a change in the length
  // of the resource changes this number.
  EXPECT_EQ(end - start, 436u);
}

}  // namespace
}  // namespace pelmo::prompt
