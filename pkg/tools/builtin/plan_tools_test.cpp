/*
 * Drives the three planning tools with JSON arguments and compares their answers, mostly word for
 * word. Scratch runs against FakePins, an in-memory store whose contents the test can read back,
 * and the to-do tests look behind the answers through Items and ItemsJSON, once with several
 * threads at work. The last test covers the file and search tools as well, checking what each tool
 * declares without executing it.
 */
#include "pkg/tools/builtin/plan_tools.h"

#include <gtest/gtest.h>

#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/search_tools.h"

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;

// A pins store with the rules of the real one: five slots, content cut at
// 2048 bytes.
class FakePins : public PinSlots {
 public:
  errs::Status Set(const std::string& label, const std::string& content) override {
    std::lock_guard lock(mu_);
    // Only a new label can meet the limit: with five slots in use, a known one is still replaced.
    if (slots_.count(label) == 0 && slots_.size() >= 5) {
      return errs::Fail(errs::Errorf("pin store full ({}/{} slots); free one with Clear before adding", slots_.size(), 5));
    }
    // 2034 bytes and the 14 of the marker make 2048, so a cut content fills the limit exactly.
    slots_[label] = content.size() > 2048 ? content.substr(0, 2034) + "...[truncated]" : content;
    return {};
  }
  void Clear(const std::string& label) override {
    std::lock_guard lock(mu_);
    slots_.erase(label);
  }
  size_t Count() const override {
    std::lock_guard lock(mu_);
    return slots_.size();
  }
  // Gives a snapshot, which the test can index freely without holding the lock.
  std::map<std::string, std::string> slots() const {
    std::lock_guard lock(mu_);
    return slots_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> slots_;
};

// The three tools leave their ExecEnv parameter unused, so the values given here do not affect the
// answers.
ExecEnv Env() { return testing::MakeEnv("/", nullptr); }

TEST(ExitPlanMode, OnlyAnEmptyPlanIsRefused) {
  ExitPlanModeTool tool;
  ExecEnv env = Env();
  EXPECT_EQ(tool.Modes(), std::vector<std::string>{"plan"});
  Result empty = testing::Call(tool, env, {{"plan", ""}});
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(empty.Text(), "plan must be non-empty");
  // A missing plan leaves the string empty and is refused just like an empty one.
  EXPECT_TRUE(testing::Call(tool, env, json::object()).is_error);
  Result spaces = testing::Call(tool, env, {{"plan", "  "}});
  EXPECT_FALSE(spaces.is_error);
  // The two spaces come back after the prefix, untrimmed.
  EXPECT_EQ(spaces.Text(), "[plan submitted]\n\n  ");
  EXPECT_EQ(testing::Call(tool, env, {{"plan", "1. do it"}}).Text(), std::string(kPlanSubmittedPrefix) + "1. do it");
  // With position 0, rfind can match only at the start: a prefix test that leaves the rest of the
  // wording open.
  EXPECT_EQ(testing::Call(tool, env, {{"plan", 1}}).Text().rfind("invalid args: ", 0), 0u);
}

// The rows run in order on one store. Five labels fill it, f is refused while b can still be
// replaced, and clearing b brings the count to 4, where the remaining rows leave it. Mixed case
// and spaces around the action are accepted.
TEST(Scratch, SlotsThroughThePinsStore) {
  auto pins = std::make_shared<FakePins>();
  auto tool = NewScratchTool(pins);
  ExecEnv env = Env();
  struct Case {
    json args;
    std::string want;
    bool error;
  } cases[] = {
      {{{"action", "set"}, {"label", "  goal "}, {"content", " ship it "}}, "pinned[goal] (1/5 slots).", false},
      {{{"action", "SET"}, {"label", "b"}, {"content", "x"}}, "pinned[b] (2/5 slots).", false},
      {{{"action", "set"}, {"label", "c"}, {"content", std::string(3000, 'z')}}, "pinned[c] (3/5 slots).", false},
      {{{"action", "set"}, {"label", "d"}, {"content", "x"}}, "pinned[d] (4/5 slots).", false},
      {{{"action", "set"}, {"label", "e"}, {"content", "x"}}, "pinned[e] (5/5 slots).", false},
      {{{"action", "set"}, {"label", "f"}, {"content", "x"}},
       "scratch.set: pin store full (5/5 slots); free one with Clear before adding", true},
      {{{"action", "set"}, {"label", "b"}, {"content", "replaced"}}, "pinned[b] (5/5 slots).", false},
      {{{"action", " clear "}, {"label", "b"}}, "cleared[b] (4/5 slots).", false},
      {{{"action", "clear"}, {"label", "never-set"}}, "cleared[never-set] (4/5 slots).", false},
      {{{"action", "remove"}, {"label", "a"}}, "unknown action: remove (want set / clear)", true},
      {{{"action", "set"}, {"label", "  "}, {"content", "x"}}, "`label` required", true},
      {{{"action", "set"}, {"label", "g"}, {"content", " \n"}},
       "`content` required for action=set (use action=clear to remove a slot)", true},
  };
  for (const auto& c : cases) {
    Result r = testing::Call(*tool, env, c.args);
    EXPECT_EQ(r.is_error, c.error) << c.args.dump();
    EXPECT_EQ(r.Text(), c.want) << c.args.dump();
  }
  auto slots = pins->slots();
  EXPECT_EQ(slots["goal"], " ship it ");  // content stored untrimmed
  // The 3000 bytes sent for c are over 2048, so the store kept 2034 and the marker. The tool's
  // answer gave no sign of the cut.
  EXPECT_EQ(slots["c"], std::string(2034, 'z') + "...[truncated]");

  // The call is well formed, so the missing store is the only reason left to refuse it.
  auto orphan = NewScratchTool(nullptr);
  EXPECT_EQ(testing::Call(*orphan, env, {{"action", "set"}, {"label", "a"}, {"content", "x"}}).Text(),
            "scratch store not initialised (bug: tool registered without a pins.Store)");
}

TEST(TodoWrite, ReplacesAndEchoes) {
  auto tool = NewTodoWriteTool();
  ExecEnv env = Env();
  // The last two items share an id and one has an unknown status. Neither is checked: both are
  // kept, in the order given.
  Result r = testing::Call(*tool, env,
                           {{"items",
                             {{{"id", "1"}, {"content", "plan"}, {"status", "completed"}, {"priority", "high"}},
                              {{"id", "2"}, {"content", "build"}, {"status", "in_progress"}},
                              {{"id", "3"}, {"content", "ship"}, {"status", "pending"}},
                              {{"id", "3"}, {"content", ""}, {"status", "weird"}}}}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "Todo list updated:\n  [x] 1 — plan\n  [~] 2 — build\n  [ ] 3 — ship\n  [ ] 3 — \n");
  EXPECT_EQ(tool->Items().size(), 4u);
  // The priority is left out when empty.
  const std::string head = R"([{"id":"1","content":"plan","status":"completed","priority":"high"},)"
                           R"({"id":"2","content":"build","status":"in_progress"},)";
  // Compared as text, so the order of the keys matters too; only the first two items are covered.
  EXPECT_EQ(tool->ItemsJSON().substr(0, head.size()), head);

  // A malformed call leaves the list alone.
  Result bad = testing::Call(*tool, env, {{"items", {{{"id", 5}}}}});
  // The numeric id already fails in decoding, before the stored list is replaced, so the four
  // items from the first call remain.
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.Text().rfind("invalid args: ", 0), 0u) << bad.Text();
  EXPECT_EQ(tool->Items().size(), 4u);

  // An empty array is a valid list, not an error: it clears the one held, and the answer is the
  // heading alone.
  Result cleared = testing::Call(*tool, env, {{"items", json::array()}});
  EXPECT_EQ(cleared.Text(), "Todo list updated:\n");
  EXPECT_TRUE(tool->Items().empty());
}

// Thread t writes t + 1 items of id t, so the length of a list names its writer: four items must
// all have id 3. A list mixed from two calls would break that match.
TEST(TodoWrite, ParallelCallsReplaceTheListWhole) {
  auto tool = NewTodoWriteTool();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The pointer is captured by value, so each thread shares ownership of the one tool they all
    // write to.
    threads.emplace_back([tool, t] {
      ExecEnv env = Env();
      for (int i = 0; i < 50; ++i) {
        json items = json::array();
        for (int k = 0; k <= t; ++k) items.push_back({{"id", std::to_string(t)}, {"content", "c"}, {"status", "pending"}});
        (void)tool->Execute(kit::Context::Background(), json{{"items", items}}.dump(), env);
        (void)tool->Items();
      }
    });
  }
  // Joined before the list is read, so that no call can still replace it.
  for (auto& th : threads) th.join();
  // Whichever call came last, its list is there whole: n items of id n-1.
  auto items = tool->Items();
  // Each call stores at least one item. Without this check an empty list would pass, as the loop
  // below would compare nothing.
  ASSERT_FALSE(items.empty());
  for (const auto& item : items) EXPECT_EQ(item.id, std::to_string(items.size() - 1));
}

// The declarations the registry and the permission gate rely on, and the
// compiled-in texts (a missing or broken resource file shows here).
TEST(BuiltinTools, DeclarationsAndTexts) {
  struct Case {
    std::shared_ptr<Tool> tool;
    std::string name;
    std::vector<std::string> modes;
    Safety safety;
    std::vector<std::string> required;
  } cases[] = {
      {std::make_shared<ReadFileTool>(), "read_file", {}, Safety::kReadOnly, {"path"}},
      {std::make_shared<WriteFileTool>(), "write_file", {"primary"}, Safety::kMutating, {"path", "content"}},
      {std::make_shared<EditFileTool>(), "edit_file", {"primary"}, Safety::kMutating, {"path", "new_string"}},
      {std::make_shared<GlobTool>(), "glob", {}, Safety::kReadOnly, {"pattern"}},
      {std::make_shared<GrepTool>(), "grep", {}, Safety::kReadOnly, {"pattern"}},
      {std::make_shared<ExitPlanModeTool>(), "exit_plan_mode", {"plan"}, Safety::kMutating, {"plan"}},
      {NewScratchTool(nullptr), "scratch", {}, Safety::kMutating, {"action", "label"}},
      {NewTodoWriteTool(), "todo_write", {}, Safety::kMutating, {"items"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_EQ(c.tool->Modes(), c.modes) << c.name;
    EXPECT_EQ(SafetyOf(c.tool.get()), c.safety) << c.name;
    // Only the length is tested, so the wording may change freely while an empty or stub text
    // still fails.
    EXPECT_GT(c.tool->Description().size(), 100u) << c.name;
    // With exceptions off, a broken schema parses to a discarded value, so the next line fails
    // with the tool's name instead of an exception ending the test.
    json schema = json::parse(c.tool->InputSchema(), nullptr, false);
    ASSERT_TRUE(schema.is_object()) << c.name;
    EXPECT_EQ(schema["type"], "object") << c.name;
    // Arrays compare element by element, so the schema must list the required names in this order
    // too, path before content for write_file.
    EXPECT_EQ(schema["required"], json(c.required)) << c.name;
    // A name listed as required but not described under properties fails here.
    for (const auto& field : c.required) EXPECT_TRUE(schema["properties"].contains(field)) << c.name << "." << field;
  }
}

}  // namespace
}  // namespace pelmo::tools::builtin
