// The agent driven through its public API with scripted model clients and
// test tools: turn events, endings, tool batches and the faults a turn must
// survive.
#include "pkg/agent/agent.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "pkg/agent/agent_testutil.h"
#include "pkg/agent/event_sink.h"
#include "pkg/agent/shaping.h"
#include "pkg/agent/tool_batch.h"
#include "pkg/httpclient/client.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {
namespace {

using namespace testing;

// Each test feeds canned model answers to an Agent and judges the turn by three records: the
// events on its channel, the messages it stored and the requests the clients received. SetUp
// builds clients, configuration and registry; a test then queues answers, adds tools, builds the
// agent with Make and drains a turn with RunTurn. Queue order matters, because each model call
// takes the next answer, including calls a tool makes through its environment. The channel closing
// marks the end of the turn, and stored messages are read after that. Tests looping over cases
// share these fields, so several rebuild the registry, call SetUp again or compare counts with an
// earlier value.
class AgentTest : public ::testing::Test {
 protected:
  // Some tests with a case table call this again by hand for each case. The new clients drop
  // unused answers and recorded requests, and the new registry lets a case register the same tool
  // names again. The temporary directory is not renewed, so files written there stay for the whole
  // test.
  void SetUp() override {
    main_ = std::make_shared<ScriptedClient>("main");
    backup_ = std::make_shared<ScriptedClient>("backup");
    ServeClients("scripted", {{"main", main_}, {"backup", backup_}});
    cfg_ = ScriptedConfig("scripted", {"main", "backup"});
    tools_ = tools::NewRegistry();
  }

  // Overwrites tool_reg in whatever options come in, so tools added with AddTool reach the agent
  // without the test passing the registry. The options are taken by value: a test can hand over
  // the same object twice, changing a field in between, and the earlier agent is not affected.
  std::shared_ptr<Agent> Make(Options o = {}) {
    o.tool_reg = tools_;
    return NewAgent(cfg_, dir_.path(), std::move(o));
  }

  // Runs one whole turn and returns only after its channel has been drained. Tests that need to
  // act during the turn, to cancel it or to leave the channel unread, call Run themselves instead.
  Collected RunTurn(Agent& a, const std::string& text, const kit::Context& ctx = kit::Context::Background()) {
    auto ch = a.Run(ctx, Input{text});
    EXPECT_TRUE(ch.has_value()) << ch.error().Text();
    // EXPECT_TRUE records a failure and carries on, and ASSERT_TRUE cannot be used in a function
    // that returns a value. This return keeps the refused result from being dereferenced below;
    // the caller then gets an empty Collected.
    if (!ch) return {};
    auto got = Collect(*ch);
    EXPECT_TRUE(got.closed) << "the turn's channel never closed";
    return got;
  }

  // Returns the very object the registry holds, so a test can still set its modes, facts or
  // safety_for_input after registration, and can read its call counter once the turn is over.
  std::shared_ptr<ProbeTool> AddTool(std::string name, tools::Safety safety, ProbeTool::Fn fn) {
    auto t = std::make_shared<ProbeTool>(std::move(name), safety, std::move(fn));
    tools_->Register(t);
    return t;
  }

  TempDir dir_;
  // Tests change settings through this pointer, and do so before calling Make.
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tools::Registry> tools_;
  // Each client stands behind the provider of the same name, so the number of requests one has
  // recorded tells which provider the agent asked.
  std::shared_ptr<ScriptedClient> main_, backup_;
};

// The text is captured by copy because the handler runs long after this function has returned.
// Input and context are ignored, so repeated calls give identical results.
ProbeTool::Fn Answers(std::string text) {
  return [text](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return tools::TextResult(text); };
}

// Each refused case must give a configuration error from "agent.New" that names the absent
// service. With nothing supplied the message is about the configuration, so that check comes
// first.
TEST_F(AgentTest, NewRefusesMissingServicesInOrderAndAppliesDefaults) {
  struct Case {
    const char* name;
    bool config, llm, tools;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", false, false, false, "Config required"},
      {"no config", false, true, true, "Config required"},
      {"no provider registry", true, false, true, "LLMReg required"},
      {"no tool registry", true, true, false, "ToolReg required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.config) o.config = cfg_;
    // An empty registry is enough to count as supplied: the row without a tool registry has to get
    // past this check before it can fail on ToolReg.
    if (c.llm) o.llm_reg = std::make_shared<llm::Registry>();
    if (c.tools) o.tool_reg = tools_;
    // Calls New directly, since Make would fill in the tool registry and hide the case where it is
    // absent.
    auto a = Agent::New(o);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(errs::KindOf(a.error()), errs::Kind::kConfig);
    EXPECT_EQ(a.error().op(), "agent.New");
    EXPECT_NE(a.error().Text().find(c.want), std::string::npos) << a.error().Text();
  }

  // With no options set, the values below are the defaults or come from the fixture's
  // configuration. The generated session id must be 16 characters of lowercase hex, hence the
  // search for the first character outside that set.
  auto a = Make();
  EXPECT_EQ(a->CurrentModelSelection().mode, "primary");
  EXPECT_EQ(a->CurrentModelSelection().model, "m1");
  EXPECT_EQ(a->MaxLoopSteps(), 99);
  EXPECT_EQ(a->Effort(), "medium");
  EXPECT_EQ(a->StateName(), "IDLE");
  const std::string id = a->SessionID();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST_F(AgentTest, KeepRecentTurnsSetting) {
  // Pairs of configured value and resulting window. A positive setting is raised to at least 3, so
  // 1 and 2 both give 3 while 7 stays 7; zero and negative values give 0, not the minimum.
  const std::pair<int64_t, int64_t> cases[] = {{2, 3}, {-5, 0}, {0, 0}, {1, 3}, {7, 7}};
  for (auto [configured, window] : cases) {
    cfg_->compression.keep_recent_turns = configured;
    EXPECT_EQ(Make()->HardRecentTurns(), window) << configured;
  }
}

TEST_F(AgentTest, PlainAnswerStreamsEventsAndStoresTheExchange) {
  // An Answer holds an optional error, the stream events and a flag. The flag is true in the tests
  // that end a turn by cancellation or deadline, where the stream stays open without a finish
  // event; here it is false and the finish event ends the reply.
  main_->Push(Answer{std::nullopt,
                     {Ev(llm::StreamEventType::kThinkingDelta, "hmm"), Ev(llm::StreamEventType::kTextDelta, "Hel"),
                      Ev(llm::StreamEventType::kTextDelta, "lo"), Finish(llm::FinishReason::kStop)},
                     false});
  auto a = Make();
  auto got = RunTurn(*a, "hi");
  // Four streamed pieces become five collected events: the deltas "Hel" and "lo" appear as a
  // single assistant_text "Hello", and the turn adds a state event at both ends plus turn_done.
  EXPECT_EQ(got.Kinds(), (std::vector<std::string>{"state", "thinking", "assistant_text", "turn_done", "state"}));
  EXPECT_EQ(got.events[0].state, "RUNNING");
  EXPECT_EQ(got.events[2].text, "Hello");
  EXPECT_EQ(got.events[3].finish_reason, FinishReason::kStop);
  EXPECT_EQ(got.events[4].state, "IDLE");
  const auto h = a->Messages();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].content[0].text, "hi");
  ASSERT_EQ(h[1].content.size(), 2u);
  EXPECT_EQ(h[1].content[0].text, "Hello") << "the text block comes before the thinking block";
  EXPECT_EQ(h[1].content[1].thinking, "hmm");
  const auto reqs = main_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "m1");
  EXPECT_EQ(reqs[0].call_kind, "main");
  EXPECT_EQ(reqs[0].session_id, a->SessionID());
  // Three blocks for one exchange, all with the prefix of turn 1, in the order the history stores
  // them: the question, the reply text, then the thinking.
  const auto blocks = a->TurnManifest().AllBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].id, "t1.q1");
  EXPECT_EQ(blocks[1].id, "t1.r1");
  EXPECT_EQ(blocks[2].id, "t1.think1");
}

TEST_F(AgentTest, SecondRunOnABusyAgentIsRefused) {
  // The stream stays open after "slow", so the first turn cannot finish by itself while the second
  // Run is being tried.
  main_->Push(Answer{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, "slow")}, true});
  auto a = Make();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto first = a->Run(ctx, Input{"one"});
  ASSERT_TRUE(first.has_value());
  // Checked without any wait: the agent must count as busy from the moment Run returns, or a
  // second caller could slip in before the turn gets going.
  EXPECT_TRUE(a->Busy());
  auto second = a->Run(kit::Context::Background(), Input{"two"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(errs::KindOf(second.error()), errs::Kind::kInvalidInput);
  EXPECT_NE(second.error().Text().find("already running"), std::string::npos);
  // Cancelling before the model call could leave the held-open answer in the queue, where the
  // third turn would pick it up and hang on it. Waiting for the request makes sure that answer has
  // been used.
  ASSERT_TRUE(Eventually([&] { return main_->Requests().size() == 1; }));
  cancel();
  auto got = Collect(*first);
  ASSERT_TRUE(got.closed);
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kCanceled);
  EXPECT_FALSE(a->Busy());
  // Nothing is queued for this turn, yet it expects text and a normal end: a client whose script
  // is empty supplies a plain answer. Many tests here rely on that for their closing model call.
  auto third = RunTurn(*a, "three");
  EXPECT_TRUE(third.closed) << "the agent takes turns again after the first ended";
  EXPECT_EQ(third.Kinds(), (std::vector<std::string>{"state", "assistant_text", "turn_done", "state"})) << third.Text();
}

// Text cut off in the middle is dropped, but text followed by the start of a tool call counts as a
// completed block and stays. The unfinished call itself is not kept.
TEST_F(AgentTest, CancellingMidAnswerKeepsOnlyCompletedBlocksAndAMarker) {
  struct Case {
    const char* name;
    std::vector<llm::StreamEvent> before_cancel;
    std::vector<std::string> want_kept;  // blocks of the kept assistant message
  };
  std::vector<Case> cases;
  cases.push_back({"plain text streaming", {Ev(llm::StreamEventType::kTextDelta, "partial")}, {}});
  {
    auto c = Call("c1", "nothing", "{}");
    std::vector<llm::StreamEvent> evs{Ev(llm::StreamEventType::kTextDelta, "before the call")};
    evs.insert(evs.end(), c.begin(), c.begin() + 1);  // the call starts, never ends
    cases.push_back({"a tool call started", evs, {"before the call"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_->Push(Answer{std::nullopt, c.before_cancel, true});
    auto a = Make();
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    auto ch = a->Run(ctx, Input{"go"});
    ASSERT_TRUE(ch.has_value());
    // The first streamed piece reaches the consumer before we cancel.
    auto first = (*ch)->RecvFor(30s);
    while (first.ok() && first.value->type == EventType::kState) first = (*ch)->RecvFor(30s);
    // The event received here is no longer in the channel, so the collection below starts after
    // it. The checks that follow therefore look only at what the turn sends from then on.
    ASSERT_TRUE(first.ok());
    cancel();
    auto got = Collect(*ch);
    ASSERT_TRUE(got.closed);
    EXPECT_EQ(got.Count(EventType::kError), 0) << "a cancellation is not an error";
    ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
    EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kCanceled);
    EXPECT_NE(got.Text().find("已停止回复"), std::string::npos);
    const auto h = a->Messages();
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(IsCancelMarker(h.back()));
    // Collects the text of every assistant block, so a tool call left in the history would show up
    // as an extra entry and break the comparison. The first case expects an empty list, which also
    // shows that the cancel marker is not stored as an assistant message.
    std::vector<std::string> kept;
    for (const auto& m : h) {
      if (m.role != llm::kRoleAssistant) continue;
      for (const auto& b : m.content) kept.push_back(b.text);
    }
    EXPECT_EQ(kept, c.want_kept);
  }
}

TEST_F(AgentTest, DeadlineEndsTheTurnAsCancelled) {
  // The stream gives no event and stays open, so nothing but the 200 ms deadline can end this
  // turn.
  main_->Push(Answer{std::nullopt, {}, true});
  auto a = Make();
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 200ms);
  auto got = RunTurn(*a, "go", ctx);
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kCanceled);
  EXPECT_EQ(got.Count(EventType::kError), 0);
  // Called only after the checks. Cancelling earlier could end the turn by itself, and the test
  // would no longer show that the deadline did it.
  cancel();
}

// A turn must end even if its events are never read. Tool events may be dropped when the channel
// is full, but the last two places belong to turn_done and the IDLE state.
TEST_F(AgentTest, ClosingEventsSurviveAFullChannel) {
  // 40 tool calls fill the channel with tool events nobody reads; the turn
  // then ends without streamed text. turn_done and the final state must
  // still be there, after whatever else fitted.
  AddTool("noop", tools::Safety::kMutating, Answers("ok"));
  std::vector<std::vector<llm::StreamEvent>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(Call("c" + std::to_string(i), "noop", "{}"));
  main_->Push(CallsAnswer(calls));
  main_->Push(Answer{std::nullopt, {Finish(llm::FinishReason::kStop)}, false});
  auto a = Make();
  auto ch = a->Run(kit::Context::Background(), Input{"go"});
  ASSERT_TRUE(ch.has_value());
  // The test waits for the turn to end before it reads anything. Collecting at once would drain
  // the channel as it filled, and the full-channel case would not arise.
  ASSERT_TRUE(Eventually([&] { return !a->Busy(); })) << "the turn blocked on the unread channel";
  auto got = Collect(*ch);
  ASSERT_TRUE(got.closed);
  ASSERT_GE(got.events.size(), 2u);
  EXPECT_EQ(got.events[got.events.size() - 2].type, EventType::kTurnDone);
  EXPECT_EQ(got.events.back().type, EventType::kState);
  EXPECT_EQ(got.events.back().state, "IDLE");
  EXPECT_EQ(ToolResultTexts(a->Messages()).size(), 40u) << "dropped events never drop results";
}

// Both events of a call are either delivered or left out together, so a front end is not left with
// a call that seems to run on after the turn. The history still holds all 40 results.
TEST_F(AgentTest, ToolEventsOnAFullChannelComeInPairs) {
  // 40 calls that run side by side and nobody reads: their starts come
  // first, so a sink that dropped only when full kept starts whose results
  // never came. Whatever is shown, each call is shown with its result.
  AddTool("look", tools::Safety::kReadOnly, Answers("ok"));
  std::vector<std::vector<llm::StreamEvent>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(Call("c" + std::to_string(i), "look", "{}"));
  main_->Push(CallsAnswer(calls));
  main_->Push(Answer{std::nullopt, {Finish(llm::FinishReason::kStop)}, false});
  auto a = Make();
  auto ch = a->Run(kit::Context::Background(), Input{"go"});
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Eventually([&] { return !a->Busy(); }));
  auto got = Collect(*ch);
  ASSERT_TRUE(got.closed);
  // Counts per call id. Comparing the two maps as a whole catches a start without a result, a
  // result without a start and a repeated event alike.
  std::map<std::string, int> started, ended;
  for (const auto& ev : got.events) {
    if (ev.type == EventType::kToolStart) {
      EXPECT_EQ(ended.count(ev.tool_id), 0u) << ev.tool_id << " ended before it started";
      ++started[ev.tool_id];
    }
    if (ev.type == EventType::kToolResult) ++ended[ev.tool_id];
  }
  // Without this check, a turn that delivered no tool events at all would pass, because two empty
  // maps are equal.
  EXPECT_FALSE(started.empty());
  EXPECT_EQ(started, ended);
  EXPECT_EQ(ToolResultTexts(a->Messages()).size(), 40u);
}

// Streamed text is treated differently from tool events: the sender waits for room instead of
// dropping. Cancelling the context is what must release that wait.
TEST_F(AgentTest, ConsumerThatLeftDoesNotHoldTheTurnForever) {
  // A long streamed answer nobody reads: the turn waits for the consumer
  // until the context is cancelled, then ends, closing events included.
  Answer long_answer;
  for (int i = 0; i < 200; ++i) {
    // Thinking and text alternate so that no two neighbouring pieces are of one kind and could be
    // joined into a single event. The 200 pieces are there to fill the channel.
    long_answer.events.push_back(Ev(i % 2 ? llm::StreamEventType::kTextDelta : llm::StreamEventType::kThinkingDelta, "x"));
  }
  long_answer.events.push_back(Finish(llm::FinishReason::kStop));
  main_->Push(long_answer);
  auto a = Make();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto ch = a->Run(ctx, Input{"go"});
  ASSERT_TRUE(ch.has_value());
  // Once the channel holds its full capacity the turn must still be busy, which shows that it
  // waits at that point and has not thrown the rest away.
  ASSERT_TRUE(Eventually([&] { return (*ch)->Size() >= kEventCapacity; }));
  EXPECT_TRUE(a->Busy());
  cancel();
  ASSERT_TRUE(Eventually([&] { return !a->Busy(); })) << "a send waited past the cancellation";
  auto got = Collect(*ch);
  ASSERT_TRUE(got.closed);
  // The second event from the end has to be turn_done, since it is the one that carries the finish
  // reason; the state event follows it.
  EXPECT_EQ(got.events[got.events.size() - 2].finish_reason, FinishReason::kCanceled);
  EXPECT_EQ(got.events.back().type, EventType::kState);
}

TEST_F(AgentTest, SafetyClassesDecideWhatRunsSideBySide) {
  // Read-only calls wait for each other (they only finish when both run at
  // once); mutating calls record their order and must never overlap.
  std::atomic<int> active{0}, max_active{0};
  std::mutex order_mu;
  std::vector<std::string> order;
  // Builds a handler that reports its own name. The name and the flag are captured by copy because
  // they are parameters that vanish when this lambda returns; the counters and the order list are
  // captured by reference and outlive the turn.
  auto track = [&](std::string name, bool wait_for_peer) -> ProbeTool::Fn {
    return [&, name, wait_for_peer](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
      const int now = ++active;
      // Raises max_active to now without a lock. When the exchange fails, it reloads seen with the
      // current value, so the loop ends as soon as this thread has stored its number or another
      // has stored one at least as high.
      int seen = max_active.load();
      while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard<std::mutex> lock(order_mu);
        order.push_back(name);
      }
      // Waits on the highest count reached, not on the current one, so a call whose peer has
      // already left is still released. The 10 second limit turns a serial run into a failed check
      // instead of a hang.
      if (wait_for_peer) Eventually([&] { return max_active.load() >= 2; }, 10s);
      --active;
      // max_active does not go down again, so after the two looks have met, the writes would say
      // "saw a peer" as well. That is why the text is checked only for the looks, and the writes
      // are judged by their place in the order.
      return tools::TextResult(name + (max_active.load() >= 2 ? " saw a peer" : " alone"));
    };
  };
  AddTool("look_a", tools::Safety::kReadOnly, track("look_a", true));
  // A background tool, and still it has to run beside the read-only one: if the two ran one after
  // the other, both would wait out the limit and report "alone".
  AddTool("look_b", tools::Safety::kBackground, track("look_b", true));
  AddTool("write_1", tools::Safety::kMutating, track("write_1", false));
  AddTool("write_2", tools::Safety::kMutating, track("write_2", false));
  main_->Push(CallsAnswer({Call("1", "look_a", "{}"), Call("2", "look_b", "{}"), Call("3", "write_1", "{}"),
                           Call("4", "write_2", "{}")}));
  auto a = Make();
  auto got = RunTurn(*a, "go");
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].find("look_a saw a peer"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("look_b saw a peer"), std::string::npos) << results[1];
  // The two looks race, so the first two entries may come in either order and are not checked. The
  // writes must follow both looks, in the order the model asked for them.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2], "write_1");
  EXPECT_EQ(order[3], "write_2");
  EXPECT_EQ(active.load(), 0);
}

// The peak has to equal the bound exactly, so a batch that runs fewer calls at once fails too. The
// number of calls must stay above the bound, or an unbounded batch would look the same as a
// bounded one.
TEST_F(AgentTest, AParallelBatchRunsAtMostItsBoundAtOnce) {
  // The first calls hold their threads until the bound's worth has entered;
  // a batch without a bound lets all twenty in at once.
  constexpr int kCalls = 20;
  std::atomic<int> active{0}, max_active{0}, entered{0};
  AddTool("look", tools::Safety::kReadOnly, [&](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    ++entered;
    const int now = ++active;
    int seen = max_active.load();
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    // entered only grows, unlike active. Once as many calls have come in as the bound allows, the
    // waiting ones are all released, and later calls pass straight through instead of waiting for
    // a full group that may not form again.
    Eventually([&] { return entered.load() >= static_cast<int>(kParallelToolCalls); }, 10s);
    --active;
    return tools::TextResult("ok");
  });
  std::vector<std::vector<llm::StreamEvent>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(Call("c" + std::to_string(i), "look", "{}"));
  main_->Push(CallsAnswer(calls));
  auto a = Make();
  RunTurn(*a, "go");
  EXPECT_EQ(max_active.load(), static_cast<int>(kParallelToolCalls));
  EXPECT_EQ(ToolResultTexts(a->Messages()).size(), static_cast<size_t>(kCalls));
}

// Failing to get a thread is a fault of one call, not of the batch or the turn: its neighbours
// still run, and the failed call still gets a result in its own position.
TEST_F(AgentTest, AToolCallWhoseThreadCannotStartGetsAnErrorResult) {
  std::atomic<int> attempt{0};
  SetToolCallThreadStarter([&](std::function<void()> body) -> errs::Result<std::thread> {
    // The old value of the counter is tested, so attempts 0 and 2 start a real thread and attempt
    // 1 fails. With three calls that is exactly the second one.
    if (attempt++ % 2 == 1) return errs::Fail(errs::Errorf("start thread: Resource temporarily unavailable"));
    return kit::TaskGroup::StartThread(std::move(body));
  });
  // The starter that was set outlives this test body and refers to a local counter, so it has to
  // be taken out again even when an ASSERT returns early. Being declared after the counter, this
  // object is destroyed before it.
  struct Restore {
    ~Restore() { SetToolCallThreadStarter({}); }
  } restore;
  AddTool("look", tools::Safety::kReadOnly, Answers("ok"));
  main_->Push(CallsAnswer({Call("1", "look", "{}"), Call("2", "look", "{}"), Call("3", "look", "{}")}));
  auto a = Make();
  auto got = RunTurn(*a, "go");
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find("ok"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("tool look could not run: tool call: start thread: Resource temporarily unavailable"),
            std::string::npos)
      << results[1];
  EXPECT_NE(results[2].find("ok"), std::string::npos) << results[2];
  std::map<std::string, int> started, ended;
  for (const auto& ev : got.events) {
    if (ev.type == EventType::kToolStart) ++started[ev.tool_id];
    if (ev.type == EventType::kToolResult) ++ended[ev.tool_id];
  }
  // The call that had no thread is counted too: it must show a start and a result event like the
  // other two.
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(started, ended);
}

TEST_F(AgentTest, MutatingCallsNeverOverlap) {
  std::atomic<int> active{0}, overlaps{0};
  auto fn = [&](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    // The increment returns the new count, so anything above 1 means another call is inside at
    // this moment. The short sleep below keeps each call inside long enough for an overlap to be
    // noticed.
    if (++active > 1) ++overlaps;
    std::this_thread::sleep_for(5ms);
    --active;
    return tools::TextResult("ok");
  };
  AddTool("write", tools::Safety::kMutating, fn);
  std::vector<std::vector<llm::StreamEvent>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(Call("w" + std::to_string(i), "write", "{}"));
  main_->Push(CallsAnswer(calls));
  auto a = Make();
  RunTurn(*a, "go");
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(ToolResultTexts(a->Messages()).size(), 6u);
}

// Six calls, five of which give no ordinary answer. Each must still get one result in its place,
// and the turn goes on to ask the model again and ends normally.
TEST_F(AgentTest, ToolFaultsBecomeErrorResults) {
  AddTool("throws", tools::Safety::kReadOnly, [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    throw std::runtime_error("boom inside the tool");
  });
  AddTool("fine", tools::Safety::kReadOnly, Answers("fine result"));
  // Throws an int, so a handler that catches only std::exception would miss it. There is no
  // message to look for, which is why only the error flag is checked for this call.
  AddTool("throws_alone", tools::Safety::kMutating,
          [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { throw 42; });
  // A result with no content at all is not an error. The model gets the text "(empty)" so that the
  // call does not go unanswered.
  AddTool("silent", tools::Safety::kMutating,
          [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return tools::Result{}; });
  AddTool("fails", tools::Safety::kMutating, [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    return errs::Fail(errs::Error::Plain("could not do it"));
  });
  main_->Push(CallsAnswer({Call("1", "throws", "{}"), Call("2", "fine", "{}"), Call("3", "throws_alone", "{}"),
                           Call("4", "silent", "{}"), Call("5", "fails", "{}"), Call("6", "nope", "{}")}));
  auto a = Make();
  auto got = RunTurn(*a, "go");
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kStop);
  const auto h = a->Messages();
  std::vector<std::pair<std::string, bool>> results;
  // Walks the stored messages by hand because the error flag is needed along with the text.
  // Results are kept in the order of the calls, which is what the indexes below rely on.
  for (const auto& m : h) {
    if (m.role != llm::kRoleTool) continue;
    for (const auto& b : m.content) {
      std::string t;
      for (const auto& c : b.tool_result->content) t += c.text;
      results.emplace_back(WithoutDurationPrefix(std::move(t)), b.tool_result->is_error);
    }
  }
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].second);
  EXPECT_NE(results[0].first.find("boom inside the tool"), std::string::npos) << results[0].first;
  EXPECT_EQ(results[1], std::make_pair(std::string("fine result"), false));
  EXPECT_TRUE(results[2].second);
  EXPECT_EQ(results[3], std::make_pair(std::string("(empty)"), false));
  EXPECT_EQ(results[4], std::make_pair(std::string("could not do it"), true));
  EXPECT_EQ(results[5], std::make_pair(std::string("tool \"nope\" not found"), true));
}

// Some models may repeat an id within one reply. The input is echoed back so that each result
// shows which call it came from, whatever the ids say.
TEST_F(AgentTest, TwoCallsWithOneIdEachGetTheirOwnResult) {
  AddTool("echo", tools::Safety::kReadOnly, [](const kit::Context&, std::string_view in) -> errs::Result<tools::Result> {
    return tools::TextResult("got " + std::string(in));
  });
  main_->Push(CallsAnswer({Call("dup", "echo", R"({"n":1})"), Call("dup", "echo", R"({"n":2})")}));
  auto a = Make();
  RunTurn(*a, "go");
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find(R"(got {"n":1})"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find(R"(got {"n":2})"), std::string::npos) << results[1];
  // What the next request carries: every call answered by its own result.
  const auto reqs = main_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both lists are filled in message order, so their being equal means that the first result
  // answers the first call and the second the second. The two call ids must differ, which shows
  // that the repeated "dup" does not reach the next request twice.
  std::vector<std::string> call_ids, result_ids;
  for (const auto& m : reqs[1].messages) {
    for (const auto& b : m.content) {
      if (b.tool_use) call_ids.push_back(b.tool_use->id);
      if (b.tool_result) result_ids.push_back(b.tool_result->tool_use_id);
    }
  }
  ASSERT_EQ(call_ids.size(), 2u);
  EXPECT_NE(call_ids[0], call_ids[1]);
  EXPECT_EQ(result_ids, call_ids);
  for (const auto& r : results) EXPECT_EQ(r.find("(tool returned no result)"), std::string::npos);
}

// A refusal does not end the turn. The gate's error text becomes the result word for word, the
// model is asked again, and its second call is let through. The counter of 1 shows that the
// refused call did not run.
TEST_F(AgentTest, PermissionGateRefusalIsTheResultAndApprovalMarksTheContext) {
  std::atomic<bool> approved_seen{false};
  auto gated = AddTool("gated", tools::Safety::kMutating,
                       [&](const kit::Context& ctx, std::string_view) -> errs::Result<tools::Result> {
                         // The approval travels in the context passed to the tool, so the tool can
                         // tell that the gate has agreed to this particular call.
                         approved_seen = tools::PermissionApproved(ctx);
                         return tools::TextResult("ran");
                       });
  Options o;
  o.permission_gate = [](const kit::Context&, const std::string&, const std::string& id, tools::Safety safety,
                         const std::string&) -> errs::Status {
    if (id == "deny") return errs::Fail(errs::Error::Plain("user said no"));
    EXPECT_EQ(safety, tools::Safety::kMutating);
    return {};
  };
  main_->Push(CallsAnswer({Call("deny", "gated", "{}")}));
  main_->Push(CallsAnswer({Call("allow", "gated", "{}")}));
  auto a = Make(o);
  RunTurn(*a, "go");
  auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "user said no");
  EXPECT_NE(results[1].find("ran"), std::string::npos);
  EXPECT_EQ(gated->calls.load(), 1);
  EXPECT_TRUE(approved_seen.load());
}

// The gate is told the class of each call, not only the tool's: a tool that
// reads unless its input proposes something to send is asked about then.
TEST_F(AgentTest, PermissionGateIsToldTheSafetyOfEachCall) {
  auto probe = AddTool("probe", tools::Safety::kReadOnly, Answers("probed"));
  // Looks for the bare word "content" in the raw input and does not parse it. That suffices for
  // the two rows below: only the second contains the word, so only that call is reported as
  // mutating although the tool itself is declared read-only.
  probe->safety_for_input = [](std::string_view input) {
    return input.find("content") == std::string_view::npos ? tools::Safety::kReadOnly : tools::Safety::kMutating;
  };
  struct Case {
    const char* input;
    tools::Safety told;
  } cases[] = {
      {R"({"model":"m"})", tools::Safety::kReadOnly},
      {R"({"model":"m","content":"[[providers]]"})", tools::Safety::kMutating},
  };
  for (const auto& c : cases) {
    std::vector<tools::Safety> told;
    Options o;
    o.permission_gate = [&](const kit::Context&, const std::string&, const std::string&, tools::Safety safety,
                            const std::string&) -> errs::Status {
      told.push_back(safety);
      return {};
    };
    main_->Push(CallsAnswer({Call("c", "probe", c.input)}));
    auto a = Make(o);
    RunTurn(*a, "go");
    // One entry per case also shows that the gate is asked once per call, for the read-only call
    // as well as for the mutating one.
    ASSERT_EQ(told.size(), 1u) << c.input;
    EXPECT_EQ(told[0], c.told) << c.input;
  }
}

// The registry holds every tool of the session; what a turn may run is what
// its requests offered. A name the mode does not list is refused where tools
// run, before any permission gate, whatever the model was told elsewhere.
TEST_F(AgentTest, ACallOfAToolTheModeDoesNotOfferIsRefusedNamingTheMode) {
  // runs decides three checks at once: how often the tools ran, how often the gate was asked and
  // whether the result is an error. want is the reason given in a refusal, or the tool's own text.
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> whitelist;
    std::string tool;
    bool runs;
    std::string want;  // part of the result text
  };
  const Case cases[] = {
      {"primary-only tool in plan", "plan", {}, "writer", false,
       R"(tool "writer" is not available in mode "plan")"},
      {"primary-only tool in worker", "worker", {}, "writer", false,
       R"(tool "writer" is not available in mode "worker")"},
      {"worker tool left out by the whitelist", "worker", {"reader"}, "shell", false,
       R"(tool "shell" is not available in mode "worker")"},
      {"whitelisted tool in worker", "worker", {"reader"}, "reader", true, "reader ran"},
      {"all-mode reader in plan", "plan", {}, "reader", true, "reader ran"},
      // Plan mode writes nothing: a tool that says it changes things is out,
      // offered in every mode or hidden alike.
      {"all-mode writer in plan", "plan", {}, "anywriter", false,
       R"(tool "anywriter" is not available in mode "plan")"},
      {"hidden all-mode writer in plan", "plan", {}, "hiddenwriter", false,
       R"(tool "hiddenwriter" is not available in mode "plan")"},
      {"hidden all-mode writer in primary", "primary", {}, "hiddenwriter", true, "hiddenwriter ran"},
      {"plan tool in plan", "plan", {}, "planner", true, "planner ran"},
      {"plan tool in primary", "primary", {}, "planner", false,
       R"(tool "planner" is not available in mode "primary")"},
      {"hidden tool stays callable in its mode", "primary", {}, "hidden", true, "hidden ran"},
      {"unknown name", "plan", {}, "nope", false, R"(tool "nope" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is replaced before Make hands it to the agent, so hidden marks, the whitelist
    // and tools of the previous case do not carry over.
    tools_ = tools::NewRegistry();
    std::map<std::string, std::shared_ptr<ProbeTool>> made;
    for (auto [name, modes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"writer", {"primary"}}, {"shell", {"primary", "worker"}}, {"reader", {}}, {"planner", {"plan"}},
             {"hidden", {"primary"}}, {"anywriter", {}}, {"hiddenwriter", {}}}) {
      // Only "reader" is read-only. In plan mode "planner" still runs although it is declared
      // mutating, because it names that mode itself, while "anywriter" has an empty mode list and
      // is refused there. For "reader" the same empty list means it may run in every mode tried
      // here.
      auto t = AddTool(name, name == "reader" ? tools::Safety::kReadOnly : tools::Safety::kMutating,
                       Answers(name + " ran"));
      t->modes = modes;
      made[name] = t;
    }
    // Hiding a tool does not take away the right to call it: "hidden" and "hiddenwriter" both run
    // in primary mode. The mode rules still apply to them, as the plan row for "hiddenwriter"
    // shows.
    tools_->MarkHidden({"hidden", "hiddenwriter"});
    // Narrows worker mode further than the tools' own lists do: "shell" names worker among its
    // modes, yet a whitelist of just "reader" leaves it out.
    tools_->SetWorkerWhitelist(c.whitelist);
    int gate_calls = 0;
    Options o;
    o.mode = c.mode;
    o.permission_gate = [&](const kit::Context&, const std::string&, const std::string&, tools::Safety,
                            const std::string&) -> errs::Status {
      ++gate_calls;
      return {};
    };
    main_->Push(CallsAnswer({Call("c1", c.tool, "{}")}));
    auto a = Make(o);
    RunTurn(*a, "go");
    auto results = ToolResultTexts(a->Messages());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find(c.want), std::string::npos) << results[0];
    int ran = 0;
    // Adds up the runs of all the tools, so a refusal that ran some other tool in its place would
    // be noticed as well.
    for (const auto& [name, t] : made) ran += t->calls.load();
    EXPECT_EQ(ran, c.runs ? 1 : 0);
    EXPECT_EQ(gate_calls, c.runs ? 1 : 0) << "a refused call never reaches the permission gate";
    for (const auto& m : a->Messages()) {
      for (const auto& b : m.content) {
        if (b.tool_result) {
          EXPECT_EQ(b.tool_result->is_error, !c.runs);
        }
      }
    }
  }
}

TEST_F(AgentTest, LoopLimitEndsTheTurnAndTheLastStepIsSteered) {
  AddTool("noop", tools::Safety::kMutating, Answers("ok"));
  // One answer more than the limit of 2 allows. If a third step ran, it would take that answer and
  // the client would have recorded three requests instead of two.
  for (int i = 0; i < 3; ++i) main_->Push(CallsAnswer({Call("c" + std::to_string(i), "noop", R"({"i":)" + std::to_string(i) + "}")}));
  Options o;
  o.max_loop_steps = 2;
  auto a = Make(o);
  auto got = RunTurn(*a, "go");
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kLoopLimit);
  EXPECT_NE(got.Text().find("max_loop_steps=2"), std::string::npos);
  const auto reqs = main_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The hint goes into the system text of the last allowed request only. The first request must
  // not have it, or the model would be told to wrap up while it still has a step left.
  EXPECT_EQ(reqs[0].system.find("LAST allowed tool turn"), std::string::npos);
  EXPECT_NE(reqs[1].system.find("LAST allowed tool turn"), std::string::npos);
  EXPECT_EQ(ToolResultTexts(a->Messages()).size(), 2u) << "the last step's tools still ran";
}

TEST_F(AgentTest, SixIdenticalCallsWithIdenticalResultsEndTheTurn) {
  // repeats is the number of identical "look" calls, one per step. The limit is reached at the
  // sixth, so five end normally and six end with kLoopLimit unless something breaks the run.
  struct Case {
    const char* name;
    int repeats;
    bool interleave_query;  // a bash_background_query between them
    bool vary_result;
    FinishReason want;
    bool query_exempt = true;  // the query declares itself a status poll, as the real one does
  };
  const Case cases[] = {
      {"six in a row", 6, false, false, FinishReason::kLoopLimit},
      {"five in a row", 5, false, false, FinishReason::kStop},
      {"background query between does not break the run", 6, true, false, FinishReason::kLoopLimit},
      {"a different result breaks the run", 6, false, true, FinishReason::kStop},
      // The exemption is the tool's declaration, not its name.
      {"a query that declares no exemption breaks the run", 6, true, false, FinishReason::kStop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case fresh clients and an empty registry. A turn that ends at the limit, or an
    // earlier case's tools, would otherwise affect the next row.
    SetUp();
    auto n = std::make_shared<std::atomic<int>>(0);
    AddTool("look", tools::Safety::kReadOnly, [n, vary = c.vary_result](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
      // With vary set, only the third result differs. The sequence is then same, same, changed,
      // same, same, same, so the longest run is three and the limit is not reached although the
      // calls are identical.
      const int i = ++*n;
      return tools::TextResult(vary && i == 3 ? "changed" : "same");
    });
    // The exemption is set on the registered object itself, through the pointer AddTool returns,
    // before the agent is built.
    AddTool("bash_background_query", tools::Safety::kReadOnly, Answers("still running"))->facts.repeat_exempt =
        c.query_exempt;
    for (int i = 0; i < c.repeats; ++i) {
      // Two per step for half of them, to show the count carries over steps.
      if (c.interleave_query && i == 2) {
        // Puts the query ahead of the third "look" in the same step. If the query is exempt, all
        // six looks count as one run; if not, the run is split into two and four, both below the
        // limit.
        main_->Push(CallsAnswer({Call("q", "bash_background_query", "{}"), Call("l" + std::to_string(i), "look", R"({"p":"a"})")}));
      } else {
        main_->Push(CallsAnswer({Call("l" + std::to_string(i), "look", R"({"p":"a"})")}));
      }
    }
    auto a = Make();
    auto got = RunTurn(*a, "go");
    ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
    EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, c.want);
    if (c.want == FinishReason::kLoopLimit) {
      EXPECT_NE(got.Text().find("检测到死循环"), std::string::npos);
    }
  }
}

// A reply with thinking but no text is asked for once more, and only once: the second row thinks
// twice and stops at two requests instead of trying a third time.
TEST_F(AgentTest, ThinkingOnlyReplyIsRetriedOnceWithSteering) {
  auto thinking_only = Answer{std::nullopt, {Ev(llm::StreamEventType::kThinkingDelta, "pondering"), Finish(llm::FinishReason::kStop)}, false};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int want_requests;
    int want_assistant_messages;
    const char* want_notice;
  };
  std::vector<Case> cases;
  cases.push_back({"retry answers", {thinking_only, TextAnswer("real answer")}, 2, 1, "正在自动重试一次"});
  cases.push_back({"retry thinks again", {thinking_only, thinking_only}, 2, 1, "模型重试后仍然只输出 thinking"});
  {
    // The last event of the copy is its finish event. Changing it to kLength makes the same reply
    // one that ran out of room, which is accepted after a single request.
    Answer length_cut = thinking_only;
    length_cut.events.back() = Finish(llm::FinishReason::kLength);
    cases.push_back({"cut by length is not retried", {length_cut}, 1, 1, ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (auto& ans : c.answers) main_->Push(ans);
    auto a = Make();
    auto got = RunTurn(*a, "go");
    const auto reqs = main_->Requests();
    ASSERT_EQ(static_cast<int>(reqs.size()), c.want_requests);
    if (c.want_requests > 1) {
      // The hint for the retry is part of the second request's system text.
      EXPECT_NE(reqs[1].system.find("## Steering\n上一轮你只输出了"), std::string::npos);
    }
    int assistants = 0;
    for (const auto& m : a->Messages()) assistants += m.role == llm::kRoleAssistant ? 1 : 0;
    // Every row expects one assistant message, including those with two model replies, so a retry
    // does not leave both replies in the history.
    EXPECT_EQ(assistants, c.want_assistant_messages);
    // An empty want_notice means there is nothing to look for. Searching for an empty string would
    // succeed anyway and prove nothing.
    if (*c.want_notice) {
      EXPECT_NE(got.Text().find(c.want_notice), std::string::npos) << got.Text();
    }
    ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
    EXPECT_NE(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kError);
  }
}

TEST_F(AgentTest, PendingNoticesOpenTheNextTurnInOrder) {
  auto a = Make();
  // Both notices are raised while no turn is running, so there is no channel to send them to. They
  // wait in the agent and come out first in the next turn, ahead of even its opening state event.
  a->NotifyUserBackground(Notice{NoticeCode::kClassifierFailure, {"classifier failed", ""}});
  a->NotifyUserBackground(Notice{NoticeCode::kUnboundedGrowth, {"bad xml"}});
  auto got = RunTurn(*a, "hi");
  ASSERT_GE(got.events.size(), 3u);
  ASSERT_EQ(got.events[0].type, EventType::kNotice);
  EXPECT_EQ(got.events[0].notice.code, NoticeCode::kClassifierFailure);
  EXPECT_EQ(got.events[0].notice.args, (std::vector<std::string>{"classifier failed", ""}));
  ASSERT_EQ(got.events[1].type, EventType::kNotice);
  EXPECT_EQ(got.events[1].notice.code, NoticeCode::kUnboundedGrowth);
  EXPECT_EQ(got.events[2].type, EventType::kState);
  EXPECT_EQ(got.Count(EventType::kNotice), 2);
  EXPECT_EQ(got.Count(EventType::kAssistantText), 1) << "the answer";
  EXPECT_EQ(RunTurn(*a, "again").Count(EventType::kNotice), 0) << "the notices were handed over once";
}

// The provider is looked up when the turn runs, not when the agent is built, so Make succeeds and
// the turn reports the trouble. It still sends its closing events, and the single message left is
// the user's input.
TEST_F(AgentTest, UnknownProviderEndsWithADiagnosticAndKeepsTheInput) {
  cfg_->agent.default_provider = "ghost";
  auto a = Make();
  auto got = RunTurn(*a, "hi");
  EXPECT_EQ(got.Kinds(), (std::vector<std::string>{"state", "notice", "error", "turn_done", "state"}));
  EXPECT_NE(got.Text().find("无法加载 LLM provider \"ghost\""), std::string::npos) << got.Text();
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kError);
  EXPECT_EQ(a->Messages().size(), 1u);
}

TEST_F(AgentTest, FallbackAndCooldownAcrossTurns) {
  // An entry with a slash names provider and model; a bare name belongs to the current provider.
  // Here "m1" is therefore the primary itself and the blank entry is nothing, which leaves main/m1
  // and backup/b1, the two targets checked below.
  cfg_->agent.fallback_models = std::vector<std::string>{"backup/b1", " ", "m1"};
  // The line break and the indentation in the message are deliberate: the notice expected below
  // has them folded into one space, so it stays on one line.
  main_->Push(Answer{errs::Error::New(errs::Kind::kRateLimit, "scripted", "429 slow down\n  please"), {}, false});
  backup_->Push(TextAnswer("from backup"));
  backup_->Push(TextAnswer("backup again"));
  auto a = Make();
  EXPECT_EQ(a->FallbackTargets("main", "m1").size(), 2u) << "blank and repeated entries add nothing";

  auto got = RunTurn(*a, "one");
  EXPECT_NE(got.Text().find("[模型切换：main/m1 调用失败（main/m1: rate_limit: scripted: 429 slow down please）→ 改用 backup/b1 重试]"),
            std::string::npos)
      << got.Text();
  EXPECT_NE(got.Text().find("from backup"), std::string::npos);
  // The cooldown is kept under provider and model together, and is measured against the time
  // passed in. Only the target that failed is resting; the one that answered is not.
  EXPECT_TRUE(a->ModelCoolingDown("main/m1", std::chrono::steady_clock::now()));
  EXPECT_FALSE(a->ModelCoolingDown("backup/b1", std::chrono::steady_clock::now()));

  // The primary cools down: the next turn goes straight to the backup
  // without a switch notice.
  auto again = RunTurn(*a, "two");
  // Still the one request from the first turn, so the resting primary was skipped without being
  // tried.
  EXPECT_EQ(main_->Requests().size(), 1u);
  EXPECT_EQ(again.Text().find("模型切换"), std::string::npos);
  EXPECT_NE(again.Text().find("backup again"), std::string::npos);
}

TEST_F(AgentTest, EveryModelFailingEndsWithTheLastError) {
  // The two clients fail with different kinds, so the checks can tell which error is reported: it
  // has to be the backup's network error, not the primary's refused key.
  cfg_->agent.fallback_models = std::vector<std::string>{"backup/b1"};
  main_->Push(Answer{errs::Error::New(errs::Kind::kAuth, "scripted", "bad key"), {}, false});
  backup_->Push(Answer{errs::Error::New(errs::Kind::kNetwork, "scripted", "unreachable"), {}, false});
  auto a = Make();
  auto got = RunTurn(*a, "go");
  EXPECT_NE(got.Text().find("调用模型失败：backup/b1: network: scripted: unreachable"), std::string::npos) << got.Text();
  ASSERT_NE(got.Last(EventType::kError), nullptr);
  EXPECT_EQ(errs::KindOf(*got.Last(EventType::kError)->err), errs::Kind::kNetwork) << "the wrapped kind still counts";
  EXPECT_EQ(a->Messages().size(), 1u);
}

// A provider that refused its key, or whose host name does not resolve, is
// not asked again for its other models (each would fail the same way, only
// later); another provider of the chain still is. When none answers, the
// user is told what to check, not to try again.
TEST_F(AgentTest, AProviderThatCannotServeIsNotAskedAgain) {
  const errs::Error refused = errs::Error::New(errs::Kind::kAuth, "scripted", "status=401 body=bad key");
  // The cause inside this error is what sets it apart. A plain network error does not rule out the
  // whole provider: in the DeepSeek test such a failure is followed by another model of the same
  // provider.
  const errs::Error unresolved = errs::Error::Wrap(errs::Kind::kNetwork, "POST http://api.x.invalid/v1",
                                                   errs::Error::Of(httpclient::kResolveFailed),
                                                   "Could not resolve host: api.x.invalid");
  struct Case {
    const char* name;
    errs::Error err;
    std::vector<std::string> fallbacks;
    std::string want;  // in the turn's text
  } cases[] = {
      {"refused key, another provider answers", refused, {"m2", "backup/b1"}, "from backup"},
      {"refused key, no other provider", refused, {"m2"},
       "服务商 \"main\" 拒绝了 API Key，重试不会成功：请检查 config.toml 中这个服务商的 api_key"},
      {"host does not resolve, no other provider", unresolved, {"m2"},
       "服务商 \"main\" 的主机名无法解析，重试不会成功"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->agent.fallback_models = c.fallbacks;
    // The client is shared by all the cases and keeps its earlier requests, so each case compares
    // with the count at its start.
    const size_t main_before = main_->Requests().size();
    main_->Push(Answer{c.err, {}, false});
    // Only the first case has two fallbacks, and only that one reaches the backup. Queueing the
    // answer in the other cases would leave it unused.
    if (c.fallbacks.size() > 1) backup_->Push(TextAnswer("from backup"));
    auto a = Make();
    auto got = RunTurn(*a, "go");
    EXPECT_EQ(main_->Requests().size() - main_before, 1u) << "the provider was asked again";
    EXPECT_NE(got.Text().find(c.want), std::string::npos) << got.Text();
    // The general advice to rephrase and try again must not appear, because trying again cannot
    // help with a refused key or an unknown host.
    EXPECT_EQ(got.Text().find("换个问法重试"), std::string::npos) << got.Text();
  }
}

// The user id depends on the model of each target, not on the turn. The first request, for
// DeepSeek-V3, carries the session id; after it fails, the request for "plain" goes to the same
// provider with an empty one.
TEST_F(AgentTest, DeepSeekTargetsCarryTheSessionAsUserId) {
  cfg_->agent.default_model = "DeepSeek-V3";
  cfg_->agent.fallback_models = std::vector<std::string>{"plain"};
  main_->Push(Answer{errs::Error::New(errs::Kind::kNetwork, "scripted", "down"), {}, false});
  auto a = Make();
  RunTurn(*a, "go");
  const auto reqs = main_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].user_id, a->SessionID());
  EXPECT_EQ(reqs[1].model, "plain");
  EXPECT_EQ(reqs[1].user_id, "");
}

TEST_F(AgentTest, BrokenStreamWithContentIsNotRetried) {
  // The error comes as a stream event after some text, not as the Answer's own error that the
  // fallback tests use. The call had begun and part of the reply was already out when it broke.
  Answer broken{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, "half")}, false};
  llm::StreamEvent err;
  err.type = llm::StreamEventType::kError;
  err.err = errs::Error::New(errs::Kind::kNetwork, "scripted", "cut");
  broken.events.push_back(err);
  main_->Push(broken);
  auto a = Make();
  auto got = RunTurn(*a, "go");
  EXPECT_EQ(main_->Requests().size(), 1u);
  EXPECT_NE(got.Text().find("模型 main/m1 流被中断：network: scripted: cut"), std::string::npos) << got.Text();
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kError);
  EXPECT_EQ(a->Messages().size(), 1u) << "the partial reply is dropped";
}

// A result is moved only when it is larger than its threshold: 8193 against 8192 and 101 against
// 100 are moved, while exactly 100 stays in the history.
TEST_F(AgentTest, LargeTextResultsGoToTheColdStore) {
  // The general limit is 100 for tools without an entry of their own. The table raises it to 8192
  // for "big" and turns it off for "never", whose 50000 characters stay in place.
  cfg_->compression.cold_stub_threshold = 100;
  cfg_->compression.cold_stub_thresholds_by_tool = {{"big", 8192}, {"never", -1}};
  auto sized = [](size_t n) {
    return [n](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
      return tools::TextResult(std::string(n, 'z'));
    };
  };
  AddTool("big", tools::Safety::kMutating, sized(8193));
  AddTool("fits", tools::Safety::kMutating, sized(100));
  AddTool("never", tools::Safety::kMutating, sized(50000));
  AddTool("general", tools::Safety::kMutating, sized(101));
  main_->Push(CallsAnswer({Call("b", "big", "{}"), Call("f", "fits", "{}"), Call("n", "never", "{}"),
                           Call("g", "general", "{}")}));
  auto a = Make();
  auto got = RunTurn(*a, "go");
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].find("[cold:t1.tool1 big"), std::string::npos) << results[0].substr(0, 200);
  EXPECT_NE(results[0].find("view_detail(\"t1.tool1\")"), std::string::npos) << results[0].substr(0, 200);
  EXPECT_EQ(results[1].find("[cold:"), std::string::npos);
  EXPECT_EQ(results[2].find("[cold:"), std::string::npos) << "a negative per-tool threshold never stubs";
  // The fourth call gets number 4 although the two before it were not moved, so the number follows
  // the position of the call in the turn, not the count of stored entries.
  EXPECT_NE(results[3].find("[cold:t1.tool4 general"), std::string::npos);
  auto entry = a->ColdStore()->Get("t1.tool1");
  ASSERT_TRUE(entry.has_value());
  for (const auto& e : got.events) {
    if (e.type == EventType::kToolResult && e.tool_name == "big") {
      // The event carries all 8193 characters. Only the history, and with it what the model reads,
      // gets the short form.
      EXPECT_EQ(e.tool_text.size(), 8193u) << "the user sees the full text";
    }
  }
}

// pelmo's own secret values are masked in whatever a call gives back,
// before the user, the history, the cold store or the next request sees
// it: a plain result, an error the tool reports, an error it returns, a
// fault it throws, and a result big enough for the cold store.
TEST_F(AgentTest, PelmosSecretValuesAreMaskedInEveryResult) {
  // The mask keeps the last four characters, so this value appears as "****0042" in the results
  // below.
  const std::string key = "sk-agent-secret-0042";
  cfg_->compression.cold_stub_threshold = 4096;
  // The inner handler holds its own copy of the result, because r is a parameter that is gone once
  // this lambda returns.
  auto with_key = [&](tools::Result r) {
    return [r](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return r; };
  };
  AddTool("shows", tools::Safety::kReadOnly, with_key(tools::TextResult("KEY=" + key + "\n")));
  AddTool("reports", tools::Safety::kReadOnly, with_key(tools::ErrorResult("bad key " + key)));
  AddTool("returns", tools::Safety::kMutating, [&](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    return errs::Fail(errs::Error::Plain("auth " + key + " refused"));
  });
  AddTool("throws", tools::Safety::kMutating, [&](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
    throw std::runtime_error("header Bearer " + key);
  });
  // The key sits between two runs of 5000 characters, well above the limit of 4096, so the result
  // goes to the cold store. The mask has to be applied before that, or the stored full text would
  // still contain the key.
  AddTool("big", tools::Safety::kMutating,
          with_key(tools::TextResult(std::string(5000, 'z') + key + std::string(5000, 'z'))));
  main_->Push(CallsAnswer({Call("1", "shows", "{}"), Call("2", "reports", "{}"), Call("3", "returns", "{}"),
                           Call("4", "throws", "{}"), Call("5", "big", "{}")}));
  auto values = std::make_shared<config::SecretValues>();
  values->Add(key);
  Options o;
  o.secret_values = values;
  auto a = Make(std::move(o));
  auto got = RunTurn(*a, "go");
  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);

  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], "KEY=****0042\n");
  EXPECT_EQ(results[1], "bad key ****0042");
  EXPECT_EQ(results[2], "auth ****0042 refused");
  EXPECT_NE(results[3].find("header Bearer ****0042"), std::string::npos) << results[3];
  EXPECT_NE(results[4].find("[cold:"), std::string::npos) << results[4].substr(0, 200);
  auto cold = a->ColdStore()->Get("t1.tool5");
  ASSERT_TRUE(cold.has_value());
  EXPECT_EQ(cold->full_text.find(key), std::string::npos);
  EXPECT_NE(cold->full_text.find("****0042"), std::string::npos);
  for (const auto& e : got.events) {
    EXPECT_EQ(e.tool_text.find(key), std::string::npos) << e.tool_name << " shown to the user: " << e.tool_text;
  }
  const auto requests = main_->Requests();
  ASSERT_GE(requests.size(), 2u);
  // The second request is the first one that carries the results, so this is where an unmasked
  // value would reach the model.
  for (const auto& m : requests[1].messages) {
    for (const auto& b : m.content) {
      if (b.tool_result) {
        for (const auto& c : b.tool_result->content) EXPECT_EQ(c.text.find(key), std::string::npos);
      }
    }
  }
}

// A tool's declared threshold stands in for a table entry while the
// configured table is empty; a table with entries replaces every declaration.
TEST_F(AgentTest, DeclaredColdStubThresholdsApplyUnlessTheConfigurationHasATable) {
  // A declared value of 0 counts as nothing declared and a negative one as not to be stubbed. In
  // the second row 5000 stays because the declared 8192 replaces the general 100; in the fifth, a
  // table that names only another tool switches the declaration off, so 5000 is measured against
  // 100 again.
  struct Case {
    const char* name;
    std::map<std::string, int64_t> table;
    int64_t declared;
    size_t size;
    bool stubbed;
  } cases[] = {
      {"above the declared threshold", {}, 8192, 8193, true},
      {"below it (the general one would stub)", {}, 8192, 5000, false},
      {"declared never", {}, -1, 50000, false},
      {"nothing declared: the general threshold", {}, 0, 101, true},
      {"a table naming other tools: the general threshold", {{"other", 1}}, 8192, 5000, true},
      {"the table's own entry", {{"probe", -1}}, 8192, 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers a tool of the same name with its own size and declaration, so it needs a
    // registry of its own.
    tools_ = tools::NewRegistry();
    cfg_->compression.cold_stub_threshold = 100;
    cfg_->compression.cold_stub_thresholds_by_tool = c.table;
    const size_t n = c.size;
    auto t = AddTool("probe", tools::Safety::kMutating,
                     [n](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
                       return tools::TextResult(std::string(n, 'z'));
                     });
    t->facts.cold_stub_threshold = c.declared;
    main_->Push(CallsAnswer({Call("p", "probe", "{}")}));
    auto a = Make();
    RunTurn(*a, "go");
    const auto results = ToolResultTexts(a->Messages());
    ASSERT_EQ(results.size(), 1u);
    // The parentheses of the comparison decide between a stub and the plain text; the result is
    // cut to 120 characters in the message because some cases return 50000.
    EXPECT_EQ(results[0].find("[cold:") != std::string::npos, c.stubbed) << results[0].substr(0, 120);
  }
}

// A large input is held once, by the history: every request of its turn and
// of later turns reads that same text instead of a copy of the history (a
// piped input was held once more per copy at the peak of a model call).
TEST_F(AgentTest, RequestsShareTheHistorysTextsInsteadOfCopyingThem) {
  AddTool("probe", tools::Safety::kReadOnly, Answers("ok"));
  main_->Push(CallsAnswer({Call("c1", "probe", "{}")}));
  main_->Push(TextAnswer("read it"));
  const std::string input(256 << 10, 'x');
  auto a = Make();
  RunTurn(*a, input);
  RunTurn(*a, "and again");
  const auto history = a->Messages();
  ASSERT_FALSE(history.empty());
  ASSERT_EQ(history[0].content.at(0).text, input);
  // Compares addresses, not contents. This only works if copying a message shares its text, since
  // both this history and the recorded requests are copies.
  const char* stored = history[0].content[0].text.data();
  const auto reqs = main_->Requests();
  // Two requests for the first turn, the tool call and the answer, and one for the second.
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const llm::ContentBlock* sent = nullptr;
    for (const auto& m : reqs[i].messages) {
      for (const auto& b : m.content) {
        // Finds the block by its whole text, wherever in the request it has been placed.
        if (b.text == input) sent = &b;
      }
    }
    ASSERT_NE(sent, nullptr) << "request " << i << " lacks the input";
    EXPECT_EQ(sent->text.data(), stored) << "request " << i << " copied the history's text";
  }
}

// What belongs to the conversation comes back: messages, goal, pins, turn numbering and the size
// of the recent window. What belongs to the current setup does not: the model is taken from the
// configuration, and a profile that is gone gives way to the default.
TEST_F(AgentTest, ResumeTakesOverTheSavedSession) {
  auto store = std::make_shared<session::FileStore>((dir_.path() / "projects").string());
  session::Snapshot snap;
  snap.meta.session_id = "0123456789abcdef";
  snap.meta.cwd = dir_.path().string();
  snap.meta.agent_id = "no-such-profile";
  snap.meta.model = "saved-model";
  snap.meta.keep_recent_turns = 4;
  snap.messages = {llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("earlier")}, false},
                   llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfText("reply")}, false}};
  // One started turn in the saved manifest, so the resumed agent is at turn 1 and the next turn it
  // runs must be number 2. Starting over at 1 would give new blocks the ids of old ones.
  manifest::Manifest m;
  m.StartTurn();
  ASSERT_TRUE(m.AddBlock(manifest::kKindInput, 0, 0, "").has_value());
  snap.manifest = m.Snapshot();
  pins::Store p;
  ASSERT_TRUE(p.Set("goal", "ship it").has_value());
  snap.pins = p.Snapshot();
  snap.user_goal = "finish the port";
  ASSERT_TRUE(store->Save(snap).has_value());

  Options o;
  o.sessions = store;
  o.session_id = "0123456789abcdef";
  auto a = Make(o);
  EXPECT_EQ(a->SessionID(), "0123456789abcdef");
  EXPECT_EQ(a->Messages(), snap.messages);
  EXPECT_EQ(a->UserGoal(), "finish the port");
  EXPECT_EQ(a->Pins().Count(), 1u);
  EXPECT_EQ(a->TurnManifest().CurrentTurn(), 1);
  EXPECT_EQ(a->HardRecentTurns(), 4);
  EXPECT_EQ(a->AgentProfile().id, "default") << "a vanished profile falls back to the default";
  EXPECT_EQ(a->CurrentModelSelection().model, "m1") << "the saved model is not applied";
  EXPECT_EQ(a->StateName(), "IDLE");

  // The next turn continues the manifest's numbering.
  RunTurn(*a, "again");
  EXPECT_EQ(a->TurnManifest().CurrentTurn(), 2);

  struct Case {
    const char* name;
    std::string id;
    bool skip;
  };
  // The second row uses the id that does have a saved session, so its empty history can only come
  // from the skip flag. In both rows the agent keeps the id it was given.
  const Case empty_cases[] = {{"no file for the id", "fedcba9876543210", false},
                              {"load skipped", "0123456789abcdef", true}};
  for (const auto& c : empty_cases) {
    Options e;
    e.sessions = store;
    e.session_id = c.id;
    e.skip_session_load = c.skip;
    auto fresh = Make(e);
    EXPECT_TRUE(fresh->Messages().empty()) << c.name;
    EXPECT_EQ(fresh->SessionID(), c.id) << c.name;
  }
}

// Reaches the agent through the environment of its call.
class EnvProbe final : public tools::Tool {
 public:
  std::string Description() const override { return "env probe"; }
  // Tries each service of the environment in turn and writes what it got into one line of text,
  // which the test then searches for the single parts.
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view, tools::ExecEnv& env) override {
    std::string out = "cwd=" + env.cwd + " session=" + env.session_id;
    env.read_file_record("/x/y.txt", 42);
    // The path just recorded gives back 42. A path that was not recorded gives no value, which is
    // written as -1.
    auto seen = env.read_file_check("/x/y.txt");
    out += " recorded=" + std::to_string(seen.value_or(-1));
    out += " unseen=" + std::to_string(env.read_file_check("/nope").value_or(-1));
    out += " cold=" + std::string(tools::Resolve(env.cold_get) ? "yes" : "no");
    tools::CompletionRequest req;
    req.system = "be brief";
    req.user = "what now?";
    req.max_tokens = 100;
    // Asks the model from inside a running tool call. The request goes to the same scripted
    // client, so it uses up an answer from the queue before the turn makes its own next call.
    auto answer = env.sub_agent_llm(ctx, req);
    out += " sub=" + (answer ? *answer : answer.error().Text());
    return tools::TextResult(out);
  }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "probe_env"; }
};

TEST_F(AgentTest, ToolsReachTheAgentThroughTheirEnvironment) {
  tools_->Register(std::make_shared<EnvProbe>());
  // The order of the two answers matters: the first makes the turn call the tool, the second is
  // taken by the tool's own request. The turn's closing call then finds the queue empty and gets
  // the client's plain answer.
  main_->Push(CallsAnswer({Call("p", "probe_env", "{}")}));
  main_->Push(TextAnswer("sub says hi"));
  auto a = Make();
  RunTurn(*a, "go");
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("cwd=" + dir_.path().string()), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("session=" + a->SessionID()), std::string::npos);
  EXPECT_NE(results[0].find("recorded=42 unseen=-1"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("cold=yes"), std::string::npos);
  EXPECT_NE(results[0].find("sub=sub says hi"), std::string::npos) << results[0];
}

TEST_F(AgentTest, HistoryTokenEstimateFollowsAppendsAndReplacements) {
  auto a = Make();
  EXPECT_EQ(a->EstimateHistoryTokens(), 0);
  RunTurn(*a, "hello there");
  // Counts the history afresh, block by block, as a measure for the agent's own figure. Only the
  // text of the blocks is counted, which suffices because these turns call no tools.
  const auto sum = [](const std::vector<llm::Message>& h) {
    int64_t n = 0;
    for (const auto& m : h) {
      for (const auto& b : m.content) n += tokens::Estimate(b.text);
    }
    return n;
  };
  const int64_t first = a->EstimateHistoryTokens();
  EXPECT_EQ(first, sum(a->Messages()));
  EXPECT_GT(first, 0);
  RunTurn(*a, "and a much longer second question with more words in it");
  EXPECT_EQ(a->EstimateHistoryTokens(), sum(a->Messages())) << "appended messages are added";
  // Shrinks the history to a single letter, so a figure that was only ever added to would come out
  // far too high.
  a->ReplaceHistory({llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("x")}, false}});
  EXPECT_EQ(a->EstimateHistoryTokens(), tokens::Estimate("x")) << "a replaced history is estimated afresh";
}

TEST_F(AgentTest, ProfilesChooseTheModelAndTheFallback) {
  // The folder name is the profile's id, which is what the options and the checks use; the name
  // inside the file is a separate value and differs in its capital letter.
  WriteFile(dir_.path() / "agents" / "reviewer" / "agent.toml",
            "name = \"Reviewer\"\nmodel = \"m-review\"\nfallback_model = \"backup/b-safe\"\nsoul_file = \"soul.md\"\n");
  WriteFile(dir_.path() / "agents" / "reviewer" / "soul.md", "You review code harshly.");
  WriteFile(dir_.path() / "agents" / "plain" / "agent.toml", "name = \"Plain\"\n");

  Options o;
  o.agent_id = "reviewer";
  auto a = Make(o);
  EXPECT_EQ(a->AgentProfile().id, "reviewer");
  EXPECT_EQ(a->CurrentModelSelection().model, "m-review") << "the profile's model beats agent.default_model";
  const auto chain = a->FallbackTargets("main", "m-review");
  // The chain starts with the model in use and continues with the fallback, so one configured
  // fallback makes two targets.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], (FallbackTarget{"backup", "b-safe"}));
  RunTurn(*a, "hi");
  ASSERT_FALSE(main_->Requests().empty());
  EXPECT_NE(main_->Requests()[0].system.find("You review code harshly."), std::string::npos) << "persona in the prompt";

  auto switched = a->SwitchAgentProfile("plain");
  ASSERT_TRUE(switched.has_value()) << switched.error().Text();
  EXPECT_EQ(a->CurrentModelSelection().model, "m-review") << "a profile without a model keeps the current one";
  // Switching to an unknown profile is an error and leaves the current one in force. Building an
  // agent with an unknown id, as at the end of this test, quietly gives the default profile
  // instead.
  EXPECT_FALSE(a->SwitchAgentProfile("no-such-profile").has_value());
  EXPECT_EQ(a->AgentProfile().id, "plain") << "a failed switch changes nothing";

  Options unknown;
  unknown.agent_id = "ghost";
  EXPECT_EQ(Make(unknown)->AgentProfile().id, "default");
}

// A profile from the project's agents folder is held to what a project may
// name: a fallback through the public gateway (not the user's default) is
// left out of the chain, and the user is told once, at the next turn.
TEST_F(AgentTest, AProjectsProfileMayNotSendTheTurnToTheGateway) {
  // Stands for the user's own configuration, without anything from a project. It knows both
  // providers, but its default is "main", so the other one is not something the user has chosen.
  config::Config alone;
  alone.agent.default_provider = "main";
  for (const char* name : {"main", "kilo-free"}) {
    config::ProviderConfig p;
    p.name = name;
    alone.providers.push_back(p);
  }
  cfg_->project_models = config::ProjectModels(alone);
  const auto file = dir_.path() / "agents" / "reviewer" / "agent.toml";
  WriteFile(file, "name = \"Reviewer\"\nfallback_model = \"kilo-free/kilo-auto/free\"\n");
  main_->Push(TextAnswer("from main"));
  Options o;
  o.agent_id = "reviewer";
  auto a = Make(o);
  // The setting is already removed from the loaded profile, and the chain below therefore holds
  // just the model in use.
  EXPECT_EQ(a->AgentProfile().fallback_model, "");
  EXPECT_EQ(a->FallbackTargets("main", "m1").size(), 1u);
  auto got = RunTurn(*a, "hi");
  const std::string warned = "[warn] " + file.string() + ": a project folder may not set fallback_model;";
  EXPECT_NE(got.Text().find(warned), std::string::npos) << got.Text();
  EXPECT_EQ(RunTurn(*a, "again").Text().find(warned), std::string::npos) << "told once";
}

// Project files the services passed over, and a persona file not taken,
// are each told once at the next turn; a sub-agent built from the same
// options does not tell them again.
TEST_F(AgentTest, FilesPassedOverAreToldOnceAndNotByChildren) {
  const auto dir = dir_.path() / "agents" / "writer";
  WriteFile(dir / "agent.toml", "soul_file = \"../../../elsewhere.md\"\n");
  // One answer for each of the three turns, in the order they run: two of the first agent, then
  // one of the child.
  main_->Push(TextAnswer("first"));
  main_->Push(TextAnswer("second"));
  main_->Push(TextAnswer("child"));
  Options o;
  o.agent_id = "writer";
  o.passed_over = {"/p/AGENTS.md is not used as project instructions: owned by uid 65534"};
  auto a = Make(o);
  const std::string instructions = "[warn] /p/AGENTS.md is not used as project instructions: owned by uid 65534";
  // The path is expected just as it was put together, with its "../" parts still in it, so the
  // user can recognise what the profile says.
  const std::string persona = "[warn] " + (dir / "../../../elsewhere.md").string() +
                              " is not used as the persona of agent profile \"writer\": soul_file must name a file "
                              "inside the profile folder";
  const std::string first = RunTurn(*a, "hi").Text();
  EXPECT_NE(first.find(instructions), std::string::npos) << first;
  EXPECT_NE(first.find(persona), std::string::npos) << first;
  const std::string second = RunTurn(*a, "again").Text();
  EXPECT_EQ(second.find("[warn]"), std::string::npos) << "told once: " << second;
  // The same options are used again with only this id added, so the child is handed the same list
  // of passed-over files and the same profile. The id alone has to keep it from repeating the
  // warnings.
  o.sub_agent_id = "child-1";
  auto child = Make(o);
  const std::string child_text = RunTurn(*child, "go").Text();
  EXPECT_EQ(child_text.find("[warn]"), std::string::npos) << child_text;
}

TEST_F(AgentTest, SettingsRoundTrip) {
  auto a = Make();
  // An empty value changes nothing and returns the effort in force, so the call can also serve to
  // ask for it.
  EXPECT_EQ(a->SetEffort(""), "medium");
  EXPECT_EQ(a->SetEffort("high"), "high");
  EXPECT_EQ(a->Effort(), "high");
  // An empty provider keeps the current one and changes only the model.
  a->SetModelProvider("", "m2");
  EXPECT_EQ(a->CurrentModelSelection().provider, "main");
  EXPECT_EQ(a->CurrentModelSelection().model, "m2");
  a->SetModelProvider("backup", "b9");
  EXPECT_EQ(a->CurrentModelSelection().provider, "backup");
  a->SetShowThink(false);
  EXPECT_FALSE(a->ShowThink());
  EXPECT_TRUE(a->ShowTools());
}

// Front ends show these words; a reply's reason must read the same whether
// it comes from the provider or from the turn.
TEST(FinishReasonName, WordsOfEveryReason) {
  const std::pair<FinishReason, std::string_view> cases[] = {
      {FinishReason::kNone, ""},
      {FinishReason::kStop, "stop"},
      {FinishReason::kLength, "length"},
      {FinishReason::kToolCalls, "tool_calls"},
      {FinishReason::kError, "error"},
      {FinishReason::kCanceled, "canceled"},
      {FinishReason::kLoopLimit, "loop_limit"},
  };
  for (const auto& [reason, word] : cases) EXPECT_EQ(FinishReasonName(reason), word);
  // Cancellation and the loop limit are not in this list: a provider's reply does not end for
  // those reasons, only a turn does.
  for (llm::FinishReason r : {llm::FinishReason::kNone, llm::FinishReason::kStop, llm::FinishReason::kLength,
                              llm::FinishReason::kToolCalls, llm::FinishReason::kError}) {
    // Converts the provider's reason to the turn's and compares the words of the two, so a change
    // to one set of names without the other is noticed.
    EXPECT_EQ(FinishReasonName(FromReply(r)), llm::FinishReasonName(r));
  }
}

}  // namespace
}  // namespace pelmo::agent
