// Sub-agents end to end through the agent, their sessions built by the
// session entry's factory: a parent turn whose tool starts a child, promotion at the time limit into the
// background-task registry, kills, background runs, the parent's permission
// gate in the child, and the parent's ownership of its children.
#include "pkg/agent/subagent.h"

#include <gtest/gtest.h>

#include <atomic>

#include <deque>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/textutil/utf8.h"
#include "pkg/platform/dirs.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/tools/configure/config_tools.h"
#include "pkg/tools/schedule/schedule_tools.h"
#include "pkg/tools/subagent/subagent_tools.h"

namespace pelmo::agent {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Through the agent ----

// Answers parent requests and child requests (those with a sub-agent id)
// from separate queues, so a test can script both sides independently of
// their interleaving.
class RoutedClient final : public llm::Client {
 public:
  // Picks the side by whether sub_id is empty, then logs the request and takes its answer under
  // one lock, so the nth logged request on a side got the nth answer queued for it. With an empty
  // queue the request is still logged and gets the plain text "default answer", so an unscripted
  // call shows up as an extra log entry rather than a hang.
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    Answer a = TextAnswer("default answer");
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& q = req.sub_id.empty() ? parent_ : child_;
      (req.sub_id.empty() ? parent_reqs_ : child_reqs_).push_back(req);
      if (!q.empty()) {
        a = std::move(q.front());
        q.pop_front();
      }
    }
    // The answer is moved into the producer, so streaming needs neither the queues nor the lock.
    // Events go out in script order, and a failed Send ends the stream early.
    return llm::Stream::Start(ctx, [a = std::move(a)](const kit::Context& sctx, llm::EventChannel& out) {
      for (const auto& ev : a.events) {
        if (!out.Send(sctx, ev)) return;
      }
    });
  }
  std::string Name() const override { return "main"; }
  std::string Type() const override { return "routed"; }

  // Queues the next answer for the parent's side, first in, first out. Queue answers before the
  // model call that needs them, or that call takes the default answer.
  void Parent(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    parent_.push_back(std::move(a));
  }
  void Child(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    child_.push_back(std::move(a));
  }
  // Returns a copy taken under the lock, because a child may still be sending requests on another
  // thread. Requests made later don't appear in it, so tests fetch it again after each step.
  std::vector<llm::ChatRequest> ParentRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return parent_reqs_;
  }
  std::vector<llm::ChatRequest> ChildRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return child_reqs_;
  }

 private:
  // Guards both queues and both logs; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::deque<Answer> parent_, child_;
  std::vector<llm::ChatRequest> parent_reqs_, child_reqs_;
};

std::mutex g_mu;
// The client of the running test. The provider factory is registered once and reads this variable
// when it is called, which is how each test gets its own client through the same registration.
// Guarded by g_mu.
std::shared_ptr<RoutedClient> g_client;

// Sorted, so a test can compare against a literal list whatever order the tools were registered
// in. Duplicates are kept and would make such a comparison fail.
std::vector<std::string> ToolNames(const llm::ChatRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tools) out.push_back(t.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Joins the system prompt, each block's text and the text inside tool results, with no separators.
// A substring found here shows that the model was sent it, but not in which message.
std::string AllText(const llm::ChatRequest& r) {
  std::string out = r.system;
  for (const auto& m : r.messages) {
    for (const auto& b : m.content) {
      out += b.text;
      if (b.tool_result) {
        for (const auto& c : b.tool_result->content) out += c.text;
      }
    }
  }
  return out;
}

// A tool that blocks until released or until its context ends.
struct Gate {
  // Once set, it stays set: a waiting call returns within about 5 ms and later calls return at
  // once.
  std::atomic<bool> open{false};
  // Counts calls that have begun, not finished. Tests wait on it to know that a child is inside
  // the tool before they cancel, kill or close.
  std::atomic<int> entered{0};
  // The tool's function holds a pointer to this Gate, so the Gate must outlive the tool and any
  // call still running in it.
  std::shared_ptr<ProbeTool> Tool(const std::string& name) {
    return std::make_shared<ProbeTool>(name, tools::Safety::kReadOnly,
                                       [this](const kit::Context& ctx, std::string_view) -> errs::Result<tools::Result> {
                                         ++entered;
                                         while (!open.load()) {
                                           // Both the pause between polls and the cancellation
                                           // check: WaitFor returns true once the context has
                                           // ended, and the call then gives the error "stopped"
                                           // instead of "slow finished".
                                           if (ctx.WaitFor(milliseconds(5))) return tools::ErrorResult("stopped");
                                         }
                                         return tools::TextResult("slow finished");
                                       });
  }
};

class SubAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static initialiser runs once per process, so the provider type is registered by the first
    // test only, while the rest of SetUp runs for every test.
    static const bool once = [] {
      RegisterScripted("routed-sub", [](const config::ProviderConfig&) -> std::shared_ptr<llm::Client> {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_client;
      });
      return true;
    }();
    (void)once;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // A fresh client per test starts with empty queues and logs, so request counts and indexes
      // in a test begin at zero.
      g_client = client_ = std::make_shared<RoutedClient>();
    }
    cfg_ = std::make_shared<config::Config>();
    config::ProviderConfig p;
    p.name = "main";
    p.type = "routed-sub";
    cfg_->providers.push_back(p);
    cfg_->agent.default_provider = "main";
    cfg_->agent.default_model = "m1";
    // Long enough that ordinary tests don't reach the limit. Tests about promotion lower it to 1
    // before they call Make.
    cfg_->agent.sub_agent_timeout_seconds = 180;
    // Created for every test, even where Make(false) withholds it from the agent, so that such a
    // test can still check that nothing was put in it.
    reg_ = bgtask::NewRegistry();
    tools_ = tools::NewRegistry();
    for (const char* name : {"glob", "grep", "read_file", "view_detail", "bash"}) {
      // Each probe answers with its own name, for example "grep ran", so a test can tell from the
      // child's next request which tool really ran. Probes also count their calls.
      tools_->Register(std::make_shared<ProbeTool>(name, tools::Safety::kReadOnly,
                                                   [name](const kit::Context&, std::string_view) {
                                                     return tools::TextResult(std::string(name) + " ran");
                                                   }));
    }
    tools_->Register(gate_.Tool("slow"));
    // The real explore and task tools, unlike the probes above: a scripted parent call to one of
    // them goes through the tool's own code to start a child.
    tools_->Register(tools::builtin::NewExploreTool("", ""));
    tools_->Register(tools::builtin::NewTaskTool("", ""));
  }

  // Builds a parent from the fixture's state. Without the registry the agent has nowhere to record
  // background tasks; a null gate means that no permission callback is set. The agent shares cfg_
  // and tools_ with the fixture, so settings belong before this call, though one test hides a tool
  // after it.
  std::shared_ptr<Agent> Make(bool with_registry = true, PermissionGate gate = nullptr, std::string mode = "") {
    Options o;
    o.mode = std::move(mode);
    o.config = cfg_;
    o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, cfg_->agent.default_provider));
    o.tool_reg = tools_;
    o.cwd = dir_.path().string();
    o.session_id = "S";
    if (with_registry) o.bg_tasks = reg_;
    o.permission_gate = std::move(gate);
    // The factory through which the agent builds its children's sessions; tests that build Options
    // by hand must set it as well.
    o.sub_agent_factory = compose::SubAgentSessions();
    auto a = Agent::New(std::move(o));
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return *a;
  }

  // Runs one whole turn and returns when its event stream has been collected. If Run fails, the
  // expectation is recorded and an empty Collected comes back, so callers check closed before they
  // rely on the events.
  Collected Turn(Agent& a, const std::string& text = "go", kit::Context ctx = kit::Context::Background()) {
    auto ch = a.Run(ctx, Input{text});
    EXPECT_TRUE(ch.has_value());
    return ch ? Collect(*ch) : Collected{};
  }

  // Returns a copy from one snapshot, or nullopt for an unknown id. The copy doesn't follow the
  // task, so waiting for a status means calling this again on each poll.
  std::optional<bgtask::Task> Task(const std::string& id) {
    for (auto& t : reg_->Snapshot()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // The first task whose id starts with prefix.
  std::optional<bgtask::Task> TaskWithPrefix(const std::string& prefix) {
    for (auto& t : reg_->Snapshot()) {
      if (t.id.starts_with(prefix)) return t;
    }
    return std::nullopt;
  }

  // Sets only the prompt, tools and kind; provider, model, step limit and hold keep their defaults
  // unless a test sets them. The kind matters: "auto" brings in the host key guard that
  // "sub-agent" does not have.
  tools::SubAgentRequest Req(std::vector<std::string> names, std::string kind = "explore") {
    tools::SubAgentRequest r;
    r.prompt = "look around";
    r.tools = std::move(names);
    r.kind = std::move(kind);
    return r;
  }

  TempDir dir_;
  // Declared before tools_, so it is destroyed after it: the "slow" tool points into this object.
  Gate gate_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<RoutedClient> client_;
  std::shared_ptr<bgtask::Registry> reg_;
  std::shared_ptr<tools::Registry> tools_;
};

// Four model calls in all: the parent calls explore, the child calls grep, the child answers, the
// parent closes. The two sides have separate queues, so only the order within each side matters.
TEST_F(SubAgentTest, ExploreInTheForegroundForwardsActivityAndAnswers) {
  auto parent = Make();
  client_->Parent(CallsAnswer({Call("e1", "explore", R"({"description":"find it","intent":"where is X?"})")}));
  client_->Child(CallsAnswer({Call("c1", "grep", R"({"pattern":"X"})")}));
  client_->Child(TextAnswer("X lives in a.go:3"));
  client_->Parent(TextAnswer("thanks"));
  Collected c = Turn(*parent);
  ASSERT_TRUE(c.closed);

  auto results = ToolResultTexts(parent->Messages());
  // One result only: the child's grep result stays in the child's conversation and doesn't enter
  // the parent's messages.
  ASSERT_EQ(results.size(), 1u);
  // The elapsed time varies from run to run, so the header's start and the text after it are
  // checked apart. The escaped bytes are the UTF-8 middle dot.
  EXPECT_TRUE(results[0].starts_with("[done \xC2\xB7 elapsed=")) << results[0];
  EXPECT_TRUE(results[0].ends_with("]\n\nX lives in a.go:3")) << results[0];

  // The child was offered exactly explore's tools that the parent has, no more.
  auto child = client_->ChildRequests();
  // One request led to the grep call, and the second carried its result back.
  ASSERT_EQ(child.size(), 2u);
  EXPECT_EQ(ToolNames(child[0]), (std::vector<std::string>{"glob", "grep", "read_file", "view_detail"}));
  EXPECT_FALSE(child[0].sub_id.empty());
  EXPECT_EQ(child[0].session_id, "S") << "a child's requests carry its parent's session";
  EXPECT_NE(AllText(child[0]).find("where is X?"), std::string::npos);

  // Its tool activity showed in the parent's turn one level deeper.
  bool saw_nested = false;
  for (const auto& e : c.events) {
    if (e.type == EventType::kToolStart && e.tool_name == "grep") {
      saw_nested = true;
      EXPECT_EQ(e.nest_level, 1);
      EXPECT_EQ(e.sub_agent_kind, "explore");
    }
  }
  EXPECT_TRUE(saw_nested);
  // Polled, because the test doesn't assume that the child has been counted out by the moment the
  // parent's stream closes.
  EXPECT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; }));
}

// Calls SpawnSubAgent directly, with no parent turn, so only the child's side needs scripted
// answers.
TEST_F(SubAgentTest, ChildToolRegistryIsRestricted) {
  auto parent = Make();
  tools_->MarkHidden({"read_file"});
  client_->Child(TextAnswer("ok"));
  auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"task", "read_file", "nope", "grep"}));
  EXPECT_FALSE(out.err);
  auto child = client_->ChildRequests();
  ASSERT_EQ(child.size(), 1u);
  // Never task; unknown names skipped; a hidden tool that was asked for is
  // offered; view_detail always.
  EXPECT_EQ(ToolNames(child[0]), (std::vector<std::string>{"grep", "read_file", "view_detail"}));
  // The request named no model, so the child falls back to the configured default.
  EXPECT_EQ(child[0].model, "m1");

  // "scratch" gives the child a scratch pad of its own (the parent has none).
  client_->Child(CallsAnswer({Call("s1", "scratch", R"({"action":"set","label":"goal","content":"child note"})")}));
  client_->Child(TextAnswer("noted"));
  auto req = Req({"scratch"});
  req.provider = "main";
  req.model = "m2";
  out = parent->SpawnSubAgent(kit::Context::Background(), req);
  EXPECT_FALSE(out.err);
  child = client_->ChildRequests();
  // The log spans both spawns: index 0 is the first child, 1 and 2 are the scratch child's call
  // and its follow-up.
  ASSERT_EQ(child.size(), 3u);
  EXPECT_EQ(ToolNames(child[1]), (std::vector<std::string>{"scratch", "view_detail"}));
  EXPECT_EQ(child[1].model, "m2") << "an explicit model is used as given";
  EXPECT_EQ(parent->Pins().Count(), 0u) << "the parent's pins are untouched";
}

TEST_F(SubAgentTest, ParentPermissionGateRefusesChildCalls) {
  // Declared before the agent because the gate captures it by reference and may be called from a
  // child's thread, hence also atomic.
  std::atomic<int> asked{0};
  auto parent = Make(true, [&](const kit::Context&, const std::string& tool, const std::string&, tools::Safety,
                               const std::string&) -> errs::Status {
    ++asked;
    if (tool == "bash") return errs::Fail(errs::Error::Plain("user declined bash"));
    return {};
  });
  client_->Child(CallsAnswer({Call("c1", "bash", R"({"command":"rm -rf x"})")}));
  // A refusal doesn't end the child's turn: it goes back to the model as the call's result, so a
  // second answer is needed.
  client_->Child(TextAnswer("could not run it"));
  auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"bash"}, "sub-agent"));
  EXPECT_FALSE(out.err);
  EXPECT_NE(out.text.find("could not run it"), std::string::npos);
  // No parent turn runs here, so the single question can only come from the child's bash call.
  EXPECT_EQ(asked.load(), 1);
  auto child = client_->ChildRequests();
  ASSERT_EQ(child.size(), 2u);
  EXPECT_NE(AllText(child[1]).find("user declined bash"), std::string::npos) << "the refusal is the call's result";
  // The registry hands out the general tool type; the cast gets back to the probe and its call
  // counter.
  auto bash = std::dynamic_pointer_cast<ProbeTool>(tools_->Get("bash"));
  EXPECT_EQ(bash->calls.load(), 0) << "a refused call never runs";
}

// A leader worker is built by the same entry: the parent's whole tool set,
// the parent's permission gate, a session of its own, as a sub-agent of the
// parent's session.
TEST_F(SubAgentTest, LeaderWorkerHasTheWholeToolSetAndTheParentsGate) {
  std::atomic<int> asked{0};
  auto parent = Make(true, [&](const kit::Context&, const std::string& tool, const std::string&, tools::Safety,
                               const std::string&) -> errs::Status {
    ++asked;
    if (tool == "bash") return errs::Fail(errs::Error::Plain("user declined bash"));
    return {};
  });
  // Unlike SpawnSubAgent, this returns the child agent without running it, and the test drives its
  // turn itself.
  auto worker = parent->NewLeaderWorker("leader-run-t1");
  ASSERT_TRUE(worker) << worker.error().Text();
  EXPECT_EQ((*worker)->SubAgentID(), "leader-run-t1");
  EXPECT_EQ((*worker)->ParentSessionID(), parent->SessionID());
  EXPECT_NE((*worker)->SessionID(), parent->SessionID());
  EXPECT_EQ((*worker)->MaxLoopSteps(), kLeaderWorkerMinSteps);
  // A worker is the session's sub-agent: its model calls carry its id.
  client_->Child(CallsAnswer({Call("c1", "bash", R"({"command":"rm -rf x"})")}));
  client_->Child(TextAnswer("DONE"));
  Collected c = Turn(**worker);
  ASSERT_TRUE(c.closed);
  EXPECT_EQ(asked.load(), 1) << "the worker's call went through the parent's gate";
  // The worker's requests carry its sub-agent id, so they are logged on the child's side although
  // the test runs it like a parent.
  EXPECT_TRUE(client_->ParentRequests().empty());
  auto reqs = client_->ChildRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(AllText(reqs[1]).find("user declined bash"), std::string::npos);
  const auto names = ToolNames(reqs[0]);
  // "task" and "explore" are in the list: a worker may start sub-agents, whereas a child made by
  // SpawnSubAgent is not given task even when it is asked for.
  for (const char* want : {"bash", "slow", "task", "explore", "grep"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(std::dynamic_pointer_cast<ProbeTool>(tools_->Get("bash"))->calls.load(), 0);
}

// A child has no session a front end opens, so a timed prompt bound to it
// would never fire: the parent's scheduler is not the child's, and the
// child's schedule_wakeup says that sub-agents cannot schedule instead of
// "scheduled" (or of blaming the transport).
TEST_F(SubAgentTest, ChildrenScheduleNoWakeupTheirSessionWouldNeverFire) {
  // A real scheduler, so that its task list can show at the end of each case that nothing was
  // stored.
  auto sched = scheduler::New("", {}, {});
  ASSERT_TRUE(sched) << sched.error().Text();
  tools_->Register(std::make_shared<tools::builtin::ScheduleWakeupTool>());
  Options o;
  o.config = cfg_;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, cfg_->agent.default_provider));
  o.tool_reg = tools_;
  o.cwd = dir_.path().string();
  o.session_id = "S";
  o.bg_tasks = reg_;
  // Make doesn't set this option, which is why the parent is built by hand here. The parent has a
  // working scheduler, so the refusal below comes from being a child, not from a scheduler missing
  // everywhere.
  o.scheduler_get = [s = *sched] { return s; };
  o.sub_agent_factory = compose::SubAgentSessions();
  auto made = Agent::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Agent> parent = *made;

  struct Case {
    std::string child;
    // An ASSERT inside one of these functions leaves only that function, not the test; the request
    // count checked after run() then stops the test.
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a leader worker",
       [&] {
         auto worker = parent->NewLeaderWorker("leader-run-t1");
         ASSERT_TRUE(worker) << worker.error().Text();
         EXPECT_TRUE(Turn(**worker).closed);
       }},
      {"a task sub-agent",
       [&] {
         auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"schedule_wakeup"}, "task"));
         EXPECT_FALSE(out.err);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    // The log keeps growing across cases, so each one measures from its own start: the first reads
    // requests 0 and 1, the second 2 and 3.
    const size_t before = client_->ChildRequests().size();
    client_->Child(CallsAnswer({Call("w1", "schedule_wakeup", R"({"delay_seconds":60,"prompt":"check the deploy"})")}));
    client_->Child(TextAnswer("done"));
    c.run();
    auto reqs = client_->ChildRequests();
    ASSERT_EQ(reqs.size(), before + 2);
    const auto offered = ToolNames(reqs[before]);
    // The tool is still offered to the child; what differs is its answer when it is called.
    EXPECT_NE(std::find(offered.begin(), offered.end(), "schedule_wakeup"), offered.end());
    const std::string answer = AllText(reqs[before + 1]);
    EXPECT_EQ(answer.find("Wakeup scheduled"), std::string::npos) << answer;
    EXPECT_NE(answer.find("schedule_wakeup is not available to sub-agents"), std::string::npos) << answer;
    EXPECT_TRUE((*sched)->List().empty()) << "no task waits for a session nobody opens";
  }
}

// configure's sub-agent writes configuration only through the permission
// gate of the session that called configure: a refused config_write leaves
// no file, an approved one writes it.
TEST_F(SubAgentTest, ConfigureWritesOnlyThroughTheCallersGate) {
  // A directory that belongs to this test, so the file check below sees only what config_write put
  // there.
  const std::string user_dir = dir_.path().string() + "/user-state";
  platform::SetUserConfigDir(user_dir);
  for (auto& t : tools::configure::NewConfigTools()) tools_->Register(std::move(t));
  // Hidden tools stay in the registry, so configure can hand them to its child, but they are left
  // out of the list that the parent's model sees. Both halves are checked at the end.
  tools_->MarkHidden(tools::configure::HiddenToolNames());
  // Guards asked, since the gate may be called from the parent's turn and from the child's.
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<bool> allow_write{false};
  auto parent = Make(true, [&](const kit::Context&, const std::string& tool, const std::string&, tools::Safety,
                               const std::string&) -> errs::Status {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(tool);
    if (tool == "config_write" && !allow_write) return errs::Fail(errs::Error::Plain("user declined config_write"));
    return {};
  });
  const std::string write =
      R"({"content":"[agent]\ndefault_provider = \"main\"\n\n[[providers]]\nname = \"main\"\ntype = \"mock\"\n"})";
  // The refused pass must come first. After an approved write the file exists, and a later check
  // that a refused write left none would fail whatever the gate did.
  for (bool allow : {false, true}) {
    allow_write = allow;
    // Each pass uses two answers per side: the parent calls configure and closes, the child tries
    // the write and reports.
    client_->Parent(CallsAnswer({Call("p1", "configure", R"({"intent":"make main the default"})")}));
    client_->Child(CallsAnswer({Call("c1", "config_write", write)}));
    client_->Child(TextAnswer(allow ? "written" : "not written"));
    client_->Parent(TextAnswer("ok"));
    Collected c = Turn(*parent);
    ASSERT_TRUE(c.closed);
    const bool exists = std::filesystem::exists(user_dir + "/config.toml");
    EXPECT_EQ(exists, allow) << (allow ? "an approved write lands" : "a refused write never runs");
  }
  platform::SetUserConfigDir("");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Two questions per turn, the parent's configure call and then the child's config_write, in
    // the same gate. Over the two passes that makes four entries in this order.
    EXPECT_EQ(asked, (std::vector<std::string>{"configure", "config_write", "configure", "config_write"}));
  }
  // The child was offered the four hidden tools its parent does not list.
  auto child = client_->ChildRequests();
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(ToolNames(child[0]), (std::vector<std::string>{"config_check_model", "config_read", "config_validate",
                                                           "config_write", "view_detail"}));
  // Index 1 is the follow-up request of the first pass, the one in which the write was refused.
  EXPECT_NE(AllText(child[1]).find("user declined config_write"), std::string::npos);
  const auto parent_reqs = client_->ParentRequests();
  ASSERT_FALSE(parent_reqs.empty());
  for (const auto& t : parent_reqs[0].tools) EXPECT_FALSE(t.name.starts_with("config_")) << t.name;
}

// A child is offered what its own registry lists in its mode, and runs
// nothing else: a tool it was handed that the mode leaves out is refused
// even though its registry holds it.
TEST_F(SubAgentTest, ChildRunsOnlyTheToolsItsModeOffers) {
  auto writer = std::make_shared<ProbeTool>("write_file", tools::Safety::kMutating,
                                            [](const kit::Context&, std::string_view) {
                                              return tools::TextResult("written");
                                            });
  // Limits the tool to the "primary" mode. The parent below runs in "plan" and its child does too,
  // so the tool is held but not offered.
  writer->modes = {"primary"};
  tools_->Register(writer);
  auto parent = Make(true, nullptr, "plan");
  // Both calls arrive in one answer, so one follow-up request carries both results: the refusal of
  // write_file and the output of grep. Refusing one call doesn't stop the other.
  client_->Child(CallsAnswer({Call("c1", "write_file", R"({"path":"x","content":"y"})"), Call("c2", "grep", "{}")}));
  client_->Child(TextAnswer("done looking"));
  auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"write_file", "grep"}, "sub-agent"));
  EXPECT_FALSE(out.err);
  auto child = client_->ChildRequests();
  ASSERT_EQ(child.size(), 2u);
  EXPECT_EQ(ToolNames(child[0]), (std::vector<std::string>{"grep", "view_detail"})) << "plan leaves write_file out";
  EXPECT_NE(AllText(child[1]).find(R"(tool "write_file" is not available in mode "plan")"), std::string::npos)
      << AllText(child[1]);
  EXPECT_NE(AllText(child[1]).find("grep ran"), std::string::npos);
  EXPECT_EQ(writer->calls.load(), 0);
}

// The terminal sub-agent never switches SSH host key checking off, not with
// its one-shot commands and not in a file it writes; other sub-agents, and
// commands that keep the check, run as asked.
TEST_F(SubAgentTest, TerminalSubAgentRefusesHostKeyBypass) {
  tools_->Register(std::make_shared<ProbeTool>("write_file", tools::Safety::kMutating,
                                               [](const kit::Context&, std::string_view) {
                                                 return tools::TextResult("write_file ran");
                                               }));
  auto parent = Make();
  // The refused rows cover the option in separate, joined and quoted forms, in a config file's
  // content and in input that isn't JSON, and also changes to known_hosts by redirect, by
  // ssh-keygen -R and by write_file. The allowed rows read known_hosts or print fingerprints,
  // connect normally, or only mention the host key in prose.
  struct Case {
    std::string tool, input;
    bool refused;
  } cases[] = {
      {"bash", R"({"command":"ssh -o StrictHostKeyChecking=no root@10.0.0.5 df -h"})", true},
      {"bash", R"({"command":"ssh -oUserKnownHostsFile=/dev/null -o 'StrictHostKeyChecking accept-new' h true"})", true},
      {"write_file", R"({"path":"/root/.ssh/config","content":"Host *\n  StrictHostKeyChecking no\n"})", true},
      {"bash", "not json StrictHostKeyChecking=off", true},
      {"bash", R"({"command":"ssh-keyscan 10.0.0.5 >> ~/.ssh/known_hosts"})", true},
      {"bash", R"({"command":"ssh-keygen -R 10.0.0.5 -f ~/.ssh/known_hosts"})", true},
      {"write_file", R"({"path":"/root/.ssh/known_hosts","content":"10.0.0.5 ssh-ed25519 AAAA"})", true},
      {"bash", R"({"command":"ssh-keyscan 10.0.0.5 | ssh-keygen -lf -; cat ~/.ssh/known_hosts"})", false},
      {"bash", R"({"command":"ssh root@10.0.0.5 df -h"})", false},
      {"write_file", R"({"path":"notes.md","content":"checked the host key by hand"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Holds whichever probe the case names, so for some rows this is write_file.
    auto bash = std::dynamic_pointer_cast<ProbeTool>(tools_->Get(c.tool));
    // The probes live for the whole test and keep counting, so each case compares the difference:
    // 0 if refused, 1 if run.
    const int before = bash->calls.load();
    client_->Child(CallsAnswer({Call("c1", c.tool, c.input)}));
    client_->Child(TextAnswer("reported"));
    auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"bash", "write_file"}, "auto"));
    EXPECT_FALSE(out.err);
    const auto child = client_->ChildRequests();
    ASSERT_FALSE(child.empty());
    // The newest request is this child's follow-up, which holds the result of the call just made.
    const std::string seen = AllText(child.back());
    EXPECT_EQ(bash->calls.load() - before, c.refused ? 0 : 1);
    // Checked in both directions: a refused call must give the reason, and an allowed one must not
    // mention it.
    EXPECT_EQ(seen.find("refused: this switches SSH host key checking off") != std::string::npos, c.refused) << seen;
  }
  // The guard keeps what the tool declares.
  client_->Child(TextAnswer("ok"));
  ASSERT_FALSE(parent->SpawnSubAgent(kit::Context::Background(), Req({"bash", "write_file"}, "auto")).err);
  const auto offered = client_->ChildRequests().back();
  EXPECT_EQ(ToolNames(offered), (std::vector<std::string>{"bash", "view_detail", "write_file"}));

  // A worker sub-agent's commands are the user's to approve, not refused here.
  auto bash = std::dynamic_pointer_cast<ProbeTool>(tools_->Get("bash"));
  const int before = bash->calls.load();
  // The same option that is refused for kind "auto" runs here under kind "sub-agent", so the guard
  // depends on the kind and not on the tool.
  client_->Child(CallsAnswer({Call("c1", "bash", R"({"command":"ssh -o StrictHostKeyChecking=no h true"})")}));
  client_->Child(TextAnswer("done"));
  EXPECT_FALSE(parent->SpawnSubAgent(kit::Context::Background(), Req({"bash"}, "sub-agent")).err);
  EXPECT_EQ(bash->calls.load() - before, 1);
}

// Takes the text after the first "task_id=" up to the next "]" or newline. In "[x task_id=sub.ab]"
// the match is at 3 and the bracket at 17, so 17 - 3 - 8 = 6 characters from position 11 give
// "sub.ab". With no terminator substr runs to the end of the text; with no match the result is
// empty. The first match matters, because promoted text repeats the id later inside quotes.
std::string TaskIdOf(const std::string& text) {
  const auto at = text.find("task_id=");
  if (at == std::string::npos) return "";
  const auto end = text.find_first_of("]\n", at);
  return text.substr(at + 8, end - at - 8);
}

// Puts a text delta ahead of the tool call, so the child has already said something when the tool
// blocks. Tests look for those words in partial results and snippets.
Answer TextThenCall(std::string text, std::string tool) {
  Answer a = CallsAnswer({Call("c1", std::move(tool), "{}")});
  a.events.insert(a.events.begin(), Ev(llm::StreamEventType::kTextDelta, std::move(text)));
  return a;
}

TEST_F(SubAgentTest, PromotedAtLimitCompletesIntoNextTurnEnvelope) {
  // The "slow" tool blocks until the gate opens, so one second is certain to pass while the child
  // is still running, and it is promoted.
  cfg_->agent.sub_agent_timeout_seconds = 1;
  auto parent = Make();  // no background driver: the registry alone carries the news
  client_->Parent(CallsAnswer({Call("t1", "task", R"({"description":"long job","prompt":"work","tools":["slow"]})")}));
  client_->Parent(TextAnswer("ok, later"));
  client_->Child(TextThenCall("starting. ", "slow"));
  client_->Child(TextAnswer("all done"));
  auto [turn_ctx, cancel_turn] = kit::WithCancel(kit::Context::Background());
  Collected c = Turn(*parent, "go", turn_ctx);
  ASSERT_TRUE(c.closed);
  auto results = ToolResultTexts(parent->Messages());
  ASSERT_EQ(results.size(), 1u);
  // Only the leading "1" of the elapsed time is checked, since the rest varies.
  EXPECT_TRUE(results[0].starts_with("[in-progress \xC2\xB7 elapsed=1")) << results[0];
  const std::string id = TaskIdOf(results[0]);
  ASSERT_TRUE(id.starts_with("sub.")) << results[0];
  EXPECT_NE(results[0].find("later: bash_background_query(task_id=\"" + id + "\")"), std::string::npos);

  auto t = Task(id);
  ASSERT_TRUE(t) << "the promoted task exists under the id the model was given";
  EXPECT_EQ(t->status, bgtask::Status::kRunning);
  EXPECT_EQ(t->kind, bgtask::kKindInProcess);
  EXPECT_EQ(t->session_id, "S");
  EXPECT_EQ(t->command, "[sub-agent \xC2\xB7 promoted on timeout]");
  EXPECT_NE(t->last_snippet.find("starting."), std::string::npos) << t->last_snippet;

  // The end of the turn that started it does not stop it.
  cancel_turn();
  gate_.open = true;
  ASSERT_TRUE(Eventually([&] {
    auto now = Task(id);
    return now && now->status == bgtask::Status::kCompleted;
  }));
  // The finished task's snippet has the same header as a foreground result, and it replaces the
  // partial text seen above.
  EXPECT_TRUE(Task(id)->last_snippet.starts_with("[done \xC2\xB7 elapsed=")) << Task(id)->last_snippet;
  EXPECT_NE(Task(id)->last_snippet.find("all done"), std::string::npos);

  client_->Parent(TextAnswer("noted"));
  Turn(*parent, "next");
  // The newest parent request is the one sent by the "next" turn. The completion reaches the model
  // there, without the model asking for it.
  const std::string envelope = AllText(client_->ParentRequests().back());
  EXPECT_NE(envelope.find("- " + id + " [completed]"), std::string::npos) << envelope;
  EXPECT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; }));
}

TEST_F(SubAgentTest, PromotedThenKilledEndsFailed) {
  cfg_->agent.sub_agent_timeout_seconds = 1;
  auto parent = Make();
  client_->Child(TextThenCall("working", "slow"));
  // Queued so that a child which wrongly carried on would have an answer to finish with. The gate
  // stays shut, so the kill is the only way out of "slow".
  client_->Child(TextAnswer("never reached"));
  auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"slow"}, "sub-agent"));
  // Reaching the limit is not an error when the child could be promoted: the call returns normally
  // with text that holds the task id.
  ASSERT_FALSE(out.err);
  const std::string id = TaskIdOf(out.text);
  ASSERT_TRUE(Task(id)) << out.text;
  EXPECT_TRUE(parent->KillBgTask(kit::Context::Background(), id));
  // Waits for the child to be gone before reading the status, so the check sees the final outcome
  // and not a state on the way to it.
  ASSERT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; }));
  auto t = Task(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, bgtask::Status::kFailed) << "a killed child never reads as completed: " << t->last_snippet;
  EXPECT_TRUE(t->last_snippet.starts_with("[canceled")) << t->last_snippet;
}

TEST_F(SubAgentTest, PromotionWithoutRegistryIsRefused) {
  cfg_->agent.sub_agent_timeout_seconds = 1;
  // The agent gets no registry, so at the limit there is nowhere to move the child. The call
  // returns an error together with what the child had said so far.
  auto parent = Make(false);
  client_->Child(TextThenCall("half", "slow"));
  auto out = parent->SpawnSubAgent(kit::Context::Background(), Req({"slow"}, "sub-agent"));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), kNoPromotionRegistryText);
  EXPECT_EQ(out.text.find("task_id="), std::string::npos) << "no id of a task that exists nowhere: " << out.text;
  EXPECT_NE(out.text.find("half"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; })) << "the child was stopped";
  EXPECT_TRUE(reg_->Snapshot().empty());
}

TEST_F(SubAgentTest, CallerCancelStopsForegroundChild) {
  auto parent = Make();
  client_->Child(TextThenCall("partial words", "slow"));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // SpawnSubAgent blocks its caller, so the cancel has to come from another thread. It waits until
  // the tool has been entered, which means that the partial text was already sent.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return gate_.entered.load() > 0; });
    cancel();
  });
  auto out = parent->SpawnSubAgent(ctx, Req({"slow"}, "sub-agent"));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(errs::Is(*out.err, errs::kCanceled)) << out.err->Text();
  EXPECT_TRUE(out.text.starts_with("[canceled \xC2\xB7 elapsed=")) << out.text;
  EXPECT_NE(out.text.find("partial words"), std::string::npos);
  EXPECT_TRUE(reg_->Snapshot().empty()) << "a cancelled foreground child is not promoted";
}

TEST_F(SubAgentTest, StepLimitGivesHaltedText) {
  auto parent = Make();
  client_->Child(CallsAnswer({Call("c1", "grep", R"({"a":1})")}));
  client_->Child(CallsAnswer({Call("c2", "grep", R"({"a":2})")}));
  client_->Child(CallsAnswer({Call("c3", "grep", R"({"a":3})")}));
  auto req = Req({"grep"});
  // The queued answers all call a tool, so the child has no final text of its own when the limit
  // of one step stops it. The halt comes back as marked text, not as an error.
  req.max_steps = 1;
  auto out = parent->SpawnSubAgent(kit::Context::Background(), req);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.text.starts_with(std::string(kSubAgentHaltedMarker) + "\n[elapsed=")) << out.text;
}

TEST_F(SubAgentTest, BackgroundTaskThroughTheTool) {
  auto parent = Make();
  client_->Parent(CallsAnswer(
      {Call("t1", "task", R"({"description":"Scan logs now","prompt":"scan","tools":["grep"],"run_in_background":true})")}));
  client_->Parent(TextAnswer("started it"));
  client_->Child(TextAnswer("scanned 3 files"));
  Turn(*parent);
  auto results = ToolResultTexts(parent->Messages());
  ASSERT_EQ(results.size(), 1u);
  // The id takes the first word of the description in lower case: "Scan logs now" gives
  // "sub.scan." and then a suffix that the test leaves open.
  ASSERT_TRUE(results[0].starts_with("Started background task: task_id=sub.scan.")) << results[0];
  const std::string id = TaskIdOf(results[0]);
  // The tool returns as soon as the child is started, so the child may finish after the parent's
  // turn and its completion has to be polled for.
  ASSERT_TRUE(Eventually([&] {
    auto t = Task(id);
    return t && t->status == bgtask::Status::kCompleted;
  })) << id;
  auto t = Task(id);
  EXPECT_EQ(t->command, "[sub-agent] Scan logs now");
  EXPECT_EQ(t->kind, bgtask::kKindInProcess);
  EXPECT_NE(t->last_snippet.find("scanned 3 files"), std::string::npos);
  auto child = client_->ChildRequests();
  ASSERT_EQ(child.size(), 1u);
  // The task id is the child's own id with "sub." in front; dropping those 4 characters gives the
  // id that its requests carry.
  EXPECT_EQ(child[0].sub_id, id.substr(4));

  client_->Parent(TextAnswer("noted"));
  Turn(*parent, "next");
  EXPECT_NE(AllText(client_->ParentRequests().back()).find("- " + id + " [completed]"), std::string::npos);
}

TEST_F(SubAgentTest, BackgroundKilledEndsFailedAndNeedsRegistry) {
  auto parent = Make();
  client_->Child(TextThenCall("on it", "slow"));
  auto id = parent->SpawnSubAgentBackground(kit::Context::Background(), Req({"slow"}, "sub-agent"));
  ASSERT_TRUE(id) << id.error().Text();
  // Makes sure that the kill meets a running tool call and not a child that has yet to start.
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() > 0; }));
  EXPECT_TRUE(parent->KillBgTask(kit::Context::Background(), *id));
  ASSERT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; }));
  auto t = Task(*id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, bgtask::Status::kFailed);
  // A child started in the background ends with an "[error]" snippet, while a promoted one that is
  // killed ends with "[canceled".
  EXPECT_TRUE(t->last_snippet.starts_with("[error] context canceled")) << t->last_snippet;

  // A second parent without the registry. It shares the fixture's client, so the answers queued
  // below are for it.
  auto bare = Make(false);
  auto refused = bare->SpawnSubAgentBackground(kit::Context::Background(), Req({"grep"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kNoBgRegistryText);

  // Through the tool the model hears the same reason, with its way out.
  client_->Parent(CallsAnswer(
      {Call("t1", "task", R"({"description":"Scan logs","prompt":"scan","tools":["grep"],"run_in_background":true})")}));
  client_->Parent(TextAnswer("ok"));
  Turn(*bare);
  auto results = ToolResultTexts(bare->Messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::string("task background launch failed: ") + kNoBgRegistryText);
}

TEST_F(SubAgentTest, CloseCancelsAndJoinsChildren) {
  auto parent = Make();
  client_->Child(TextThenCall("a", "slow"));
  client_->Child(TextThenCall("b", "slow"));
  auto a = parent->SpawnSubAgentBackground(kit::Context::Background(), Req({"slow"}, "sub-agent"));
  ASSERT_TRUE(a);
  // Waiting for the first child to enter the tool before starting the second keeps the two from
  // racing for the queued answers.
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 1; }));
  auto b = parent->SpawnSubAgentBackground(kit::Context::Background(), Req({"slow"}, "sub-agent"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 2; }));
  // The gate is never opened, so Close can only return by cancelling both children. The count on
  // the next line is read without polling because Close has already waited for their threads.
  parent->Close(kit::Context::Background());
  EXPECT_EQ(parent->ActiveSubAgents(), 0) << "Close returns only after every sub-agent thread";
  for (const auto& id : {*a, *b}) {
    auto t = Task(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, bgtask::Status::kFailed) << id;
  }
  // After Close nothing new starts.
  auto late = parent->SpawnSubAgent(kit::Context::Background(), Req({"grep"}));
  EXPECT_TRUE(late.err);
  // Drops the test's reference to the parent before waiting for turn threads, so the wait also
  // covers the agent's destruction.
  parent.reset();
  EXPECT_TRUE(Agent::WaitTurnThreads(seconds(30))) << "no child turn outlives its owner";
}

// A request's hold (browser_task's browser) is kept while the child runs,
// also after its move to the background, and let go when its turn ends.
TEST_F(SubAgentTest, RequestHoldLastsUntilThePromotedChildEnds) {
  cfg_->agent.sub_agent_timeout_seconds = 1;
  auto parent = Make();
  client_->Child(TextThenCall("working", "slow"));
  client_->Child(TextAnswer("finished"));
  // Shared with the deleter below, which may run on another thread when the child's turn ends, so
  // the flag must live as long as the deleter does.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto req = Req({"slow"}, "browser_task");
  // A shared_ptr built from a null pointer with a custom deleter still calls that deleter when its
  // last copy goes. The hold thus owns nothing and only reports the moment of release.
  req.hold = std::shared_ptr<void>(static_cast<void*>(nullptr), [released](void*) { *released = true; });
  auto out = parent->SpawnSubAgent(kit::Context::Background(), req);
  req.hold.reset();  // the caller lets go of its own reference, as browser_task does
  ASSERT_FALSE(out.err);
  ASSERT_TRUE(out.text.starts_with("[in-progress")) << out.text;
  // With the caller's reference gone, only the copy kept for the running child can hold the flag
  // at false.
  EXPECT_FALSE(released->load()) << "the promoted child still runs";
  gate_.open = true;
  ASSERT_TRUE(Eventually([&] { return released->load(); }));
  ASSERT_TRUE(Eventually([&] { return parent->ActiveSubAgents() == 0; }));
}

}  // namespace
}  // namespace pelmo::agent
