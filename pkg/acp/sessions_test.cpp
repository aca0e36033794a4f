/*
 * Checks the JSON built from saved sessions, using hand-made summaries and histories instead of
 * files on disk. Saved supplies one fixed summary whose times and names the list and metadata
 * tests compare literally. The replay test registers a stub tool, feeds a short conversation
 * through ReplayUpdates twice, with tools and thinking shown and then hidden, and compares the
 * order and content of the updates.
 */
#include "pkg/acp/sessions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::acp {
namespace {

// Only the id and the first message vary between tests; an empty first stands for a session where
// that key must be left out.
session::Summary Saved(std::string id, std::string first) {
  session::Summary s;
  s.meta.session_id = std::move(id);
  s.meta.cwd = "/proj";
  // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z. The extra 250 ms must vanish from
  // the output, which proves that times are cut to whole seconds.
  s.meta.created_at = session::Time{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(250);
  // 90 seconds later gives 00:01:30, so swapped created and updated times would be noticed.
  s.meta.updated_at = s.meta.created_at + std::chrono::seconds(90);
  s.meta.provider = "alpha";
  s.meta.model = "m";
  s.meta.mode = "primary";
  s.meta.first_user_message = std::move(first);
  s.message_count = 4;
  return s;
}

TEST(SessionList, EntriesFollowTheProtocolAndKeepSavedMetadata) {
  auto r = SessionListResult({Saved("a1", "hi"), Saved("b2", "")}, "/asked");
  ASSERT_TRUE(r["sessions"].is_array());
  ASSERT_EQ(r["sessions"].size(), 2u);
  const auto& e = r["sessions"][0];
  EXPECT_EQ(e["sessionId"], "a1");
  EXPECT_EQ(e["cwd"], "/proj");
  EXPECT_EQ(e["updatedAt"], "2026-01-01T00:01:30Z");  // whole seconds, UTC
  EXPECT_EQ(e["createdAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(e["firstUserMessage"], "hi");
  EXPECT_EQ(e["messageCount"], 4);
  EXPECT_FALSE(r["sessions"][1].contains("firstUserMessage"));

  // No saved session: an empty array, since the protocol's list is required.
  auto empty = SessionListResult({}, "/asked");
  EXPECT_TRUE(empty["sessions"].is_array());
  EXPECT_TRUE(empty["sessions"].empty());

  // With the saved directory cleared, the entry must fall back to the directory the list was asked
  // for; the entries above show that a saved one wins.
  session::Summary no_cwd = Saved("c3", "");
  no_cwd.meta.cwd.clear();
  EXPECT_EQ(SessionListEntry(no_cwd, "/asked")["cwd"], "/asked");
}

TEST(LoadedMeta, UsesTheResolvedModelAndMode) {
  // The saved values are alpha, m and primary, so each expectation fails if LoadedMeta reads the
  // saved metadata instead of its arguments.
  auto m = LoadedMeta(Saved("a1", "").meta, "beta", "b-model", "worker");
  EXPECT_EQ(m["provider"], "beta");
  EXPECT_EQ(m["model"], "b-model");
  EXPECT_EQ(m["mode"], "worker");
  EXPECT_FALSE(m.contains("firstUserMessage"));
}

// A tool that only declares its kind, as the real bash does.
class KindOnlyTool final : public tools::Tool {
 public:
  KindOnlyTool(std::string name, tools::ToolKind kind) : name_(std::move(name)), kind_(kind) {}
  std::string Description() const override { return ""; }
  errs::Result<tools::Result> Execute(const kit::Context&, std::string_view, tools::ExecEnv&) override {
    return tools::TextResult("");
  }
  std::string InputSchema() const override { return "{}"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return name_; }
  // The replay takes the tool's kind from the registry, which is how "execute" reaches the
  // tool_call below.
  tools::ToolFacts Facts() const override { return {.kind = kind_}; }

 private:
  std::string name_;
  tools::ToolKind kind_;
};

TEST(ReplayUpdates, ReplaysTextThinkingAndToolCallsInOrder) {
  tools::Registry reg;
  // The name must match the one in the history's tool calls, since the kind is looked up by name.
  reg.Register(std::make_shared<KindOnlyTool>("bash", tools::ToolKind::kExecute));
  std::vector<llm::Message> h;
  h.push_back({llm::kRoleUser, {llm::ContentBlock::OfText("list files")}});
  h.push_back({llm::kRoleAssistant,
               {llm::ContentBlock::OfThinking("let me look"), llm::ContentBlock::OfText("Sure."),
                llm::ContentBlock::OfToolUse({"call_1", "bash", "{\"command\":\"ls\"}"}),
                llm::ContentBlock::OfToolUse({"call_2", "bash", "not json"})}});
  h.push_back({llm::kRoleTool,
               {llm::ContentBlock::OfToolResult({"call_1", {llm::ContentBlock::OfText("a.txt")}, false, 3}),
                llm::ContentBlock::OfToolResult({"call_2", {llm::ContentBlock::OfText("bad")}, true, 1})}});
  h.push_back({llm::kRoleAssistant, {llm::ContentBlock::OfText("Done.")}});

  auto all = ReplayUpdates(h, true, true, &reg);
  std::vector<std::string> kinds;
  for (const auto& u : all) kinds.push_back(u["sessionUpdate"].get<std::string>());
  // Four messages become eight updates: one for the user, four for the assistant's blocks, two for
  // the results and one for the last answer. Both calls precede both results because the order is
  // the history's, not call by call.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message_chunk", "agent_thought_chunk", "agent_message_chunk",
                                             "tool_call", "tool_call", "tool_call_update", "tool_call_update",
                                             "agent_message_chunk"}));
  EXPECT_EQ(all[0]["content"]["text"], "list files");
  // Arguments that parse arrive as an object, so the command can be read by key.
  EXPECT_EQ(all[3]["rawInput"]["command"], "ls");
  EXPECT_EQ(all[3]["kind"], "execute");
  EXPECT_EQ(all[4]["rawInput"], "not json");  // never dropped
  EXPECT_EQ(all[5]["status"], "completed");
  EXPECT_EQ(all[6]["status"], "failed");
  EXPECT_EQ(all[5]["content"][0]["content"]["text"], "a.txt");

  // Hiding tools and thinking removes one thought, two calls and two results, which leaves 8 - 5 =
  // 3 updates.
  auto quiet = ReplayUpdates(h, false, false, &reg);
  ASSERT_EQ(quiet.size(), 3u);  // the two sides of the conversation only
  EXPECT_EQ(quiet[2]["content"]["text"], "Done.");
}

}  // namespace
}  // namespace pelmo::acp
