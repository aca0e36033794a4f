// Sub-agents against the loopback fake vendor: the parent talks to one
// vendor and its children to another (the summary tier), with the real file
// and search tools on real files. Covers explore and task in the foreground
// and the background, promotion at a shortened time limit with the news in
// the parent's next turn, and the parent's permission gate refusing a
// child's call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/search_tools.h"
#include "pkg/tools/subagent/subagent_tools.h"
#include "pkg/tools/builtin/view_detail.h"

namespace pelmo::agent {
namespace {

using namespace testing;
using providers::testing::FakeVendor;
using providers::testing::Reply;
namespace oev = providers::testing::openai_events;
using nlohmann::json;

// One scripted vendor reply. Text and a tool call may both be set; an empty text sends no content
// and an empty tool makes the reply a plain final answer.
struct Said {
  std::string text;
  std::string tool, args;  // one call, or none
  // The pause falls after the text, so a test can hold a reply open while its first words have
  // already been streamed.
  std::chrono::milliseconds pause_before_end{0};
};

// Turns the script into a stream in a fixed order: text, pause, tool call, finish, usage, done.
// The finish reason follows from the tool: "tool_calls" when one is named, "stop" otherwise.
Reply Speak(const Said& s) {
  Reply r = Reply::Stream();
  if (!s.text.empty()) r.Data(oev::Content(s.text));
  if (s.pause_before_end.count() > 0) r.Pause(s.pause_before_end);
  // The call id is derived from the tool name, so a call of explore gets "call_explore".
  if (!s.tool.empty()) r.Data(oev::ToolCall(0, "call_" + s.tool, s.tool, s.args));
  r.Data(oev::Finish(s.tool.empty() ? "stop" : "tool_calls"));
  r.Data(oev::Usage(10, 5));
  r.Done();
  return r;
}

// Reads the id between "task_id=" (8 characters) and the next "]" or newline, so "task_id=x7]"
// gives "x7". Without a closing character the rest of the text is taken; without the marker the
// result is empty.
std::string TaskIdOf(const std::string& text) {
  const auto at = text.find("task_id=");
  if (at == std::string::npos) return "";
  const auto end = text.find_first_of("]\n", at);
  return text.substr(at + 8, end - at - 8);
}

// Holds two vendors behind one config: the parent agent uses "main" and its sub-agents "cheap".
// Because each side has its own reply queue and request log, a test can script and check parent
// and child separately. Tests adjust cfg_ first, then call Make, then run turns.
class SubAgentVendorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm::RegisterFactory(providers::openai_chat::kType, providers::openai_chat::New);
    cfg_ = std::make_shared<config::Config>();
    // The two entries differ only in name and base URL, so the provider name alone decides which
    // vendor gets a request.
    for (auto [name, v] : {std::pair{"main", &parent_}, std::pair{"cheap", &child_}}) {
      config::ProviderConfig p;
      p.name = name;
      p.type = providers::openai_chat::kType;
      p.base_url = v->BaseURL();
      p.api_key = "sk-test-key";
      p.timeout_seconds = 30;
      cfg_->providers.push_back(p);
    }
    cfg_->agent.default_provider = "main";
    cfg_->agent.default_model = "big";
    // Far longer than a scripted reply takes, so foreground children finish in time unless a test
    // lowers the limit.
    cfg_->agent.sub_agent_timeout_seconds = 180;
    cfg_->summary_model.provider = "cheap";
    cfg_->summary_model.model = "small";
    WriteFile(dir_.path() / "src" / "a.txt", "alpha\nneedle here\n");
  }

  std::shared_ptr<Agent> Make(PermissionGate gate = nullptr) {
    auto reg = tools::NewRegistry();
    reg->Register(std::make_shared<tools::builtin::ReadFileTool>());
    reg->Register(std::make_shared<tools::builtin::WriteFileTool>());
    reg->Register(std::make_shared<tools::builtin::GlobTool>());
    reg->Register(std::make_shared<tools::builtin::GrepTool>());
    reg->Register(tools::builtin::NewViewDetailTool());
    reg->Register(tools::builtin::NewExploreTool("cheap", "small"));
    reg->Register(tools::builtin::NewTaskTool("cheap", "small"));
    Options o;
    o.config = cfg_;
    o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, "main"));
    o.tool_reg = reg;
    o.cwd = dir_.path().string();
    o.session_id = "P";
    // Shared with the fixture, so Task() sees the background tasks this agent registers.
    o.bg_tasks = bg_;
    o.permission_gate = std::move(gate);
    o.sub_agent_factory = compose::SubAgentSessions();
    auto a = Agent::New(std::move(o));
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  // Runs one turn and drains its events; the channel is expected to close, so callers look at
  // messages and requests after the turn has ended.
  Collected Turn(Agent& a, const std::string& text) {
    auto ch = a.Run(kit::Context::Background(), Input{text});
    EXPECT_TRUE(ch.has_value());
    auto got = Collect(*ch);
    EXPECT_TRUE(got.closed);
    return got;
  }

  // Gives a copy taken from a snapshot, or nothing for an unknown id. The copy does not follow
  // later changes, so polling must call this again each time.
  std::optional<bgtask::Task> Task(const std::string& id) {
    for (auto& t : bg_->Snapshot()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }

  static std::vector<std::string> ToolsOffered(const providers::testing::RecordedRequest& r) {
    std::vector<std::string> out;
    const json doc = json::parse(r.body);
    for (const auto& t : doc["tools"]) out.push_back(t["function"]["name"]);
    // Sorted so that comparisons don't depend on the order of registration.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the task registry and config
  // before the vendors and the directory go away.
  TempDir dir_;
  FakeVendor parent_, child_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<bgtask::Registry> bg_ = bgtask::NewRegistry();
};

TEST_F(SubAgentVendorTest, ExploreRunsRealReadOnlyToolsOnTheSummaryTier) {
  // Replies are queued before the turn starts. The parent's second reply is needed only once the
  // child has used both of its own and explore has returned.
  parent_.Push(Speak({"", "explore", json{{"description", "find needle"}, {"intent", "where is the needle?"}}.dump()}));
  parent_.Push(Speak({"It is in src/a.txt.", "", ""}));
  child_.Push(Speak({"", "grep", json{{"pattern", "needle"}, {"path", dir_.path().string()}}.dump()}));
  child_.Push(Speak({"needle at src/a.txt:2", "", ""}));
  auto a = Make();
  auto got = Turn(*a, "find the needle");

  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 1u);
  // Only the end is compared, because the tool puts text of its own before the child's answer,
  // separated by a blank line.
  EXPECT_TRUE(results[0].ends_with("\n\nneedle at src/a.txt:2")) << results[0];
  const auto creqs = child_.Requests();
  ASSERT_EQ(creqs.size(), 2u);
  EXPECT_EQ(json::parse(creqs[0].body)["model"], "small");
  // Read-only tools only: no write_file, no task, no explore.
  EXPECT_EQ(ToolsOffered(creqs[0]), (std::vector<std::string>{"glob", "grep", "read_file", "view_detail"}))
      << creqs[0].body.substr(creqs[0].body.find("\"tools\""), 300);
  // The real grep ran in the child and its hit went back to the child model,
  // never into the parent's history.
  EXPECT_NE(creqs[1].body.find("needle here"), std::string::npos);
  for (const auto& m : a->Messages()) {
    for (const auto& b : m.content) {
      if (b.tool_result) {
        for (const auto& c : b.tool_result->content) EXPECT_EQ(c.text.find("needle here"), std::string::npos);
      }
    }
  }
  // Polled, since the count need not have reached zero at the moment the turn's channel closes.
  EXPECT_TRUE(Eventually([&] { return a->ActiveSubAgents() == 0; }));
}

TEST_F(SubAgentVendorTest, TaskPromotedAtTheLimitReportsInTheNextTurn) {
  // One second against a child reply held for 2.5 seconds leaves a clear margin for the promotion.
  cfg_->agent.sub_agent_timeout_seconds = 1;
  parent_.Push(Speak({"", "task", json{{"description", "slow job"}, {"prompt", "do the slow thing"},
                                       {"model", "summary"}, {"tools", {"read_file"}}}.dump()}));
  parent_.Push(Speak({"It runs in the background.", "", ""}));
  // The child's reply takes longer than the foreground limit.
  child_.Push(Speak({"working on it... ", "", "", std::chrono::milliseconds(2500)}));
  auto a = Make();
  Turn(*a, "go");
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].starts_with("[in-progress")) << results[0];
  const std::string id = TaskIdOf(results[0]);
  ASSERT_TRUE(Task(id)) << results[0];

  // The child goes on after the parent's turn has ended, so its completion has to be awaited
  // before the next turn can report it.
  ASSERT_TRUE(Eventually([&] {
    auto t = Task(id);
    return t && t->status == bgtask::Status::kCompleted;
  }, std::chrono::seconds(30)));
  EXPECT_NE(Task(id)->last_snippet.find("working on it..."), std::string::npos);

  parent_.Push(Speak({"Seen it.", "", ""}));
  Turn(*a, "anything new?");
  const auto preqs = parent_.Requests();
  // Two requests came from the first turn, the tool call and the closing answer; the third opens
  // the second turn and must carry the news.
  ASSERT_EQ(preqs.size(), 3u);
  EXPECT_NE(preqs[2].body.find("- " + id + " [completed]"), std::string::npos) << preqs[2].body;
}

TEST_F(SubAgentVendorTest, BackgroundExploreAndRefusedWriteInAWorker) {
  // Atomic because the gate may be asked from the child's thread as well as the parent's. It is
  // declared before the agent, so it outlives the agent handle whose gate refers to it.
  std::atomic<int> asked{0};
  auto a = Make([&](const kit::Context&, const std::string& tool, const std::string&, tools::Safety,
                    const std::string&) -> errs::Status {
    ++asked;
    // Only the write is refused; the parent's task call passes, otherwise no child would start.
    if (tool == "write_file") return errs::Fail(errs::Error::Plain("the user said no"));
    return {};
  });
  const fs::path target = dir_.path() / "out.txt";
  parent_.Push(Speak({"", "task", json{{"description", "write it"}, {"prompt", "write out.txt"},
                                       {"model", "summary"}, {"tools", {"write_file"}}}.dump()}));
  parent_.Push(Speak({"The worker was refused.", "", ""}));
  child_.Push(Speak({"", "write_file", json{{"path", target.string()}, {"content", "x"}}.dump()}));
  child_.Push(Speak({"FAILED: write refused", "", ""}));
  Turn(*a, "write");
  EXPECT_FALSE(fs::exists(target)) << "the refused call never ran";
  const auto creqs = child_.Requests();
  ASSERT_EQ(creqs.size(), 2u);
  EXPECT_NE(creqs[1].body.find("the user said no"), std::string::npos) << "the refusal reached the child as the result";
  EXPECT_GE(asked.load(), 2) << "both the parent's task call and the child's write were asked about";

  parent_.Push(Speak({"", "explore", json{{"description", "bg look"}, {"intent", "list files"},
                                          {"run_in_background", true}}.dump()}));
  parent_.Push(Speak({"Started.", "", ""}));
  // The child's two earlier replies are used up by now, so this one goes to the background
  // explore.
  child_.Push(Speak({"two files", "", ""}));
  Turn(*a, "look in the background");
  const auto results = ToolResultTexts(a->Messages());
  // The history spans both turns: results[0] is the refused worker's report, results[1] the start
  // notice of the explore.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[1].starts_with("Started background explore: task_id=sub.bg.")) << results[1];
  const std::string id = TaskIdOf(results[1]);
  // The start notice comes back without the child's answer, so completion is polled for.
  ASSERT_TRUE(Eventually([&] {
    auto t = Task(id);
    return t && t->status == bgtask::Status::kCompleted;
  }, std::chrono::seconds(30)));
  EXPECT_NE(Task(id)->last_snippet.find("two files"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::agent
