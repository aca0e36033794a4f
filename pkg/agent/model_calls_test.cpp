// The one-shot model calls as an agent hands them to its tools, and the
// instruction summary it runs on a task of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/instructions/instructions.h"

namespace pelmo::agent {
namespace {

using namespace testing;

// A tool that asks the summary model through its environment.
class AskSummaryTool final : public tools::Tool {
 public:
  std::string Description() const override { return "asks"; }
  // Sends the raw tool input as the user text and puts a prefix on the answer, so a test can see
  // that the model's words came back through the tool. A missing hook or a failed call becomes an
  // error result for the model to read, not a failure of Execute.
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view input, tools::ExecEnv& env) override {
    if (!env.summary_model_llm) return tools::ErrorResult("no summary hook");
    tools::CompletionRequest req;
    req.system = "be brief";
    req.user = std::string(input);
    auto got = env.summary_model_llm(ctx, req);
    if (!got) return tools::ErrorResult(got.error().Text());
    return tools::TextResult("model said: " + *got);
  }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "ask_summary"; }
};

class ModelCallsTest : public ::testing::Test {
 protected:
  // One scripted client serves all the agents of a test, so its answer queue and request log are
  // shared by agents built one after another.
  void SetUp() override {
    client_ = std::make_shared<ScriptedClient>("main");
    ServeClients("calls_scripted", {{"main", client_}});
    cfg_ = ScriptedConfig("calls_scripted");
  }

  std::shared_ptr<Agent> Make(Options o = {}) { return NewAgent(cfg_, dir_.path(), std::move(o)); }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<ScriptedClient> client_;
};

// Each row runs one turn of three requests: the main call that asks for the tool, the one-shot
// call inside the tool, and the main call that ends the turn. The one-shot carries the parent's
// session id when there is one and otherwise the agent's own, while the sub id is passed along as
// it is.
TEST_F(ModelCallsTest, ToolCallsCarryTheSessionIdsOfTheAgentKind) {
  struct Case {
    const char* name;
    std::string session_id, sub_id, parent_id;
    std::string want_session, want_sub;
  } cases[] = {
      {"a session agent sends its own id", "00000000000000a1", "", "", "00000000000000a1", ""},
      {"a sub-agent sends its parent's id and its own", "00000000000000a2", "sub-7", "00000000000000p1",
       "00000000000000p1", "sub-7"},
      {"a sub-agent without parent sends its own id", "00000000000000a3", "sub-8", "", "00000000000000a3", "sub-8"},
  };
  for (const auto& c : cases) {
    auto reg = tools::NewRegistry();
    reg->Register(std::make_shared<AskSummaryTool>());
    Options o;
    o.tool_reg = reg;
    o.session_id = c.session_id;
    o.sub_agent_id = c.sub_id;
    o.parent_session_id = c.parent_id;
    auto a = Make(std::move(o));
    a->SetModel("m2");  // the one-shot call follows the current selection
    // The log grows over the rows, so positions are counted from here; before + 1 is the one-shot
    // call between the two main calls.
    const size_t before = client_->Requests().size();
    client_->Push(CallsAnswer({Call("c1", "ask_summary", "{}")}));
    client_->Push(TextAnswer("answer"));
    client_->Push(TextAnswer("done"));
    auto ch = a->Run(kit::Context::Background(), Input{"go"});
    ASSERT_TRUE(ch.has_value());
    ASSERT_TRUE(Collect(*ch).closed);
    const auto reqs = client_->Requests();
    ASSERT_EQ(reqs.size() - before, 3u) << c.name;
    const llm::ChatRequest& oneshot = reqs[before + 1];
    EXPECT_EQ(oneshot.session_id, c.want_session) << c.name;
    EXPECT_EQ(oneshot.sub_id, c.want_sub) << c.name;
    EXPECT_EQ(oneshot.model, "m2") << c.name;
  }
}

// Follows a one-shot call both ways: its answer must reach the history as the tool's result, and
// its request must hold the tool's own system prompt and a single message.
TEST_F(ModelCallsTest, ToolsReachTheSummaryModelThroughTheirEnvironment) {
  auto reg = tools::NewRegistry();
  reg->Register(std::make_shared<AskSummaryTool>());
  Options o;
  o.tool_reg = reg;
  auto a = Make(std::move(o));
  client_->Push(CallsAnswer({Call("c1", "ask_summary", R"({"q":"what changed"})")}));
  client_->Push(TextAnswer("three files"));  // the one-shot call inside the tool
  client_->Push(TextAnswer("done"));
  auto ch = a->Run(kit::Context::Background(), Input{"go"});
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Collect(*ch).closed);
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("model said: three files"), std::string::npos) << results[0];
  const auto reqs = client_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].system, "be brief");
  ASSERT_EQ(reqs[1].messages.size(), 1u) << "a one-shot call carries no history";
}

// The order of the rows matters because both use the same cache path: the row without compression
// expects no file and so has to run before the one that writes it. The answer pushed in the first
// row is left unused, and as the second row pushes the same text, it makes no difference which of
// the two is served.
TEST_F(ModelCallsTest, CutInstructionsAreSummarisedIntoTheCache) {
  const std::string raw = "Always run the tests. " + std::string(9000, 'x');
  const fs::path cache = dir_.path() / ".pelmo" / "agents_cache.json";
  struct Case {
    const char* name;
    bool compression;
    bool want_summary;
  } cases[] = {
      {"compression off: no summary is asked for", false, false},
      {"compression on: the summary lands in the cache", true, true},
  };
  for (const auto& c : cases) {
    cfg_->compression.enable = c.compression;
    const size_t before = client_->Requests().size();
    client_->Push(TextAnswer("run the tests"));
    Options o;
    o.instructions_raw = raw;
    o.instructions_cache_file = cache.string();
    auto a = Make(std::move(o));
    if (c.want_summary) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(cache).find("run the tests") != std::string::npos; })) << c.name;
      // The cache also holds the hash of the raw instructions, which ties the summary to the text
      // it was made from.
      EXPECT_NE(ReadFile(cache).find(instructions::HashStr(raw)), std::string::npos) << c.name;
    }
    a.reset();  // joins the task: what it did is done
    EXPECT_EQ(client_->Requests().size() - before, c.want_summary ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(cache), c.want_summary) << c.name;
  }
}

// Leaves the summary call waiting on a stream that never finishes, then destroys the agent. The
// destructor has to cancel the task before joining it, or the join would last as long as the call.
TEST_F(ModelCallsTest, DroppingTheAgentEndsAHangingSummary) {
  cfg_->compression.enable = true;
  Answer hang = TextAnswer("never finished");
  hang.events.pop_back();  // no finish: the stream stays open
  hang.hold = true;
  client_->Push(hang);
  Options o;
  o.instructions_raw = "raw instructions";
  o.instructions_cache_file = (dir_.path() / "cache.json").string();
  auto a = Make(std::move(o));
  // Waits until the request has reached the client. Dropped any earlier, the agent could cancel a
  // task that had not called yet, and the hanging case would go untested.
  ASSERT_TRUE(Eventually([&] { return client_->Requests().size() == 1; }));
  a.reset();  // must cancel the call, not wait out its 120 s limit
  // A cancelled summary must leave no cache file behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "cache.json"));
}

// Both agents are built from the same configuration object. Changes are made through one agent and
// read through the other, which shows that the window belongs to the configuration and not to the
// agent.
TEST_F(ModelCallsTest, ContextWindowChangeIsSeenByEveryAgentOfTheConfiguration) {
  auto a = Make();
  auto b = Make();
  a->SetModel("gpt-4o");
  b->SetModel("gpt-4o");
  EXPECT_EQ(b->ContextWindow(), 128000) << "built-in table";
  struct Case {
    const char* name;
    std::string model;
    int64_t tokens;
    std::string want_err;  // empty: accepted
    // The rows build on each other: the two refused ones must leave 128000 standing, then 64000 is
    // set and 32000 takes its place.
    int64_t want_b;        // b's window afterwards
  } cases[] = {
      {"empty model refused", "", 5000, "模型名为空，无法设置上下文窗口", 128000},
      {"non-positive refused", "gpt-4o", 0, "上下文窗口必须是正整数 token 数，收到 0", 128000},
      {"set for the provider", "gpt-4o", 64000, "", 64000},
      {"set again replaces", "gpt-4o", 32000, "", 32000},
  };
  for (const auto& c : cases) {
    auto got = a->SetModelContextWindow("main", c.model, c.tokens);
    // An accepted change reports the new size and names the configuration as its source; a refused
    // one is checked by its full error text.
    EXPECT_EQ(got.has_value(), c.want_err.empty()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Text(), c.want_err) << c.name;
    } else {
      EXPECT_EQ(got->tokens, c.tokens) << c.name;
      EXPECT_EQ(got->source, kWindowFromConfig) << c.name;
    }
    EXPECT_EQ(b->ContextWindow(), c.want_b) << c.name << ": the other agent shares the configuration";
  }
}

}  // namespace
}  // namespace pelmo::agent
