// The agent against the loopback fake vendor, speaking both wire formats:
// scripted tool calls run the real file and shell tools over real files,
// vendors answer 429/529 and break streams, and fallback, cool-down and
// stream retry have to cope.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/terminal/native.h"
#include "pkg/tools/shell/bash_tool.h"
#include "pkg/tools/builtin/file_tools.h"

namespace pelmo::agent {
namespace {

using namespace testing;
using providers::testing::FakeVendor;
using providers::testing::Reply;
namespace aev = providers::testing::anthropic_events;
namespace oev = providers::testing::openai_events;

// Each test pushes scripted replies into one or more FakeVendor servers, points provider entries
// at them, and drives a real Agent turn by turn, checking its events, its stored history and the
// requests the vendors saw. Speak turns one neutral Turn into the event stream of the wire under
// test, so a single test body covers both formats. Replies have to be queued before the turn that
// uses them and are served in push order, so the number of requests an agent makes decides which
// reply each one gets. Some work goes on after a turn's channel has closed; tests that look at its
// outcome poll for it.
enum class Wire { kOpenAI, kAnthropic };

// Providers whose own retries do not wait, so a test of 429s stays fast.
void RegisterFastProviders() {
  // SetUp calls this before every test, but the factories go into a process-wide registry, so the
  // initialiser of a function-local static does the registration once. Both lambdas capture the
  // options by value because they outlive this call.
  static const bool once = [] {
    providers::common::RetryOptions fast;
    // Ignores the requested delay and returns the context's state at once. Without it, each 429 or
    // 529 that a provider retries would cost real waiting time. It covers only the retries inside
    // the provider client, not the agent's own stream retry.
    fast.sleep = [](const kit::Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    llm::RegisterFactory("openai_fast", [fast](config::ProviderConfig cfg) -> errs::Result<std::shared_ptr<llm::Client>> {
      auto c = providers::openai_chat::NewWithRetry(std::move(cfg), fast);
      if (!c) return errs::Fail(c.error());
      return std::shared_ptr<llm::Client>(*c);
    });
    llm::RegisterFactory("anthropic_fast", [fast](config::ProviderConfig cfg) -> errs::Result<std::shared_ptr<llm::Client>> {
      auto c = providers::anthropic::NewWithRetry(std::move(cfg), fast);
      if (!c) return errs::Fail(c.error());
      return std::shared_ptr<llm::Client>(*c);
    });
    return true;
  }();
  (void)once;
}

// One reply in the vendor's own words.
struct Turn {
  // Empty text means the reply has no text part at all, not an empty one.
  std::string text;
  struct ToolCall {
    // args is the complete argument object, already serialised as JSON; Speak sends it in one
    // piece.
    std::string id, name, args;
  };
  std::vector<ToolCall> calls;
};

// The reason for finishing follows from the calls: a Turn with none ends as "stop" or "end_turn",
// one with calls as "tool_calls" or "tool_use". That is what tells the agent whether to run tools
// and ask again. Both wires report 10 input and 5 output tokens whatever the text, and the
// auto-compaction test relies on the 10.
Reply Speak(Wire wire, const Turn& t) {
  Reply r = Reply::Stream();
  if (wire == Wire::kOpenAI) {
    if (!t.text.empty()) r.Data(oev::Content(t.text));
    // The index numbers the tool calls alone here, so the first call is 0 even when text came
    // before it.
    for (size_t i = 0; i < t.calls.size(); ++i) {
      r.Data(oev::ToolCall(static_cast<int>(i), t.calls[i].id, t.calls[i].name, t.calls[i].args));
    }
    r.Data(oev::Finish(t.calls.empty() ? "stop" : "tool_calls"));
    r.Data(oev::Usage(10, 5));
    r.Done();
    return r;
  }
  r.Anthropic(aev::MessageStart(10));
  // On this wire text and tool calls share one block numbering. Text plus one call gives text
  // block 0 and tool block 1; with empty text the call itself is block 0. Each block is started,
  // filled and stopped before the next begins.
  int idx = 0;
  if (!t.text.empty()) {
    r.Anthropic(aev::BlockStart(idx, "text")).Anthropic(aev::TextDelta(idx, t.text)).Anthropic(aev::BlockStop(idx));
    ++idx;
  }
  for (const auto& c : t.calls) {
    r.Anthropic(aev::ToolUseStart(idx, c.id, c.name))
        .Anthropic(aev::InputJSONDelta(idx, c.args))
        .Anthropic(aev::BlockStop(idx));
    ++idx;
  }
  r.Anthropic(aev::MessageDelta(t.calls.empty() ? "end_turn" : "tool_use", 5)).Anthropic(aev::MessageStop());
  return r;
}

std::string Json(const nlohmann::json& j) { return j.dump(); }

// The parameter picks the wire for the whole test: Entry uses it to choose the provider type, and
// the bodies pass it to Speak. GoogleTest builds a new fixture for each test and parameter, so no
// two share a directory.
class AgentVendorTest : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override { RegisterFastProviders(); }

  // The provider name is what fallback entries such as "backup/small-model" and the notices refer
  // to. The vendor is reached by URL only, so it has to stay alive as long as the agent does; the
  // tests declare vendors before the agent, which destroys them after it.
  config::ProviderConfig Entry(const std::string& name, const FakeVendor& v) const {
    config::ProviderConfig p;
    p.name = name;
    p.type = GetParam() == Wire::kOpenAI ? "openai_fast" : "anthropic_fast";
    p.base_url = v.BaseURL();
    p.api_key = "sk-test-key";
    p.timeout_seconds = 30;
    return p;
  }

  // Without a registry the agent gets a new empty one, enough for tests whose replies contain no
  // tool calls.
  std::shared_ptr<Agent> Make(std::shared_ptr<config::Config> cfg, std::shared_ptr<tools::Registry> reg = nullptr) {
    if (!reg) reg = tools::NewRegistry();
    Options o;
    o.config = cfg;
    o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, cfg->agent.default_provider));
    o.tool_reg = reg;
    o.cwd = dir_.path().string();
    auto a = Agent::New(std::move(o));
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  // Blocks until the turn's channel closes, or until Collect's 60 second guard runs out, which
  // shows up as closed being false. A closed channel ends the turn's events but not necessarily
  // the agent's background work.
  static Collected RunTurn(Agent& a, const std::string& text) {
    auto ch = a.Run(kit::Context::Background(), Input{text});
    EXPECT_TRUE(ch.has_value());
    auto got = Collect(*ch);
    EXPECT_TRUE(got.closed);
    return got;
  }

  // Only 529 on the Anthropic wire gets the overloaded body; every other combination gets the rate
  // limit body with the given code.
  Reply Status(int code) const {
    if (GetParam() == Wire::kAnthropic && code == 529) {
      return Reply::JSON(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    }
    return Reply::JSON(code, R"({"error":{"message":"slow down","type":"rate_limit_error"}})");
  }

  // Serves as the agent's working directory, so relative paths in shell commands and the agent's
  // own .pelmo directory end up here.
  TempDir dir_;
};

TEST_P(AgentVendorTest, ScriptedToolCallsRunTheRealToolsOnRealFiles) {
  FakeVendor v;
  const fs::path file = dir_.path() / "notes.txt";
  WriteFile(file, "alpha\nbeta\n");
  auto reg = tools::NewRegistry();
  reg->Register(std::make_shared<tools::builtin::ReadFileTool>());
  reg->Register(std::make_shared<tools::builtin::EditFileTool>());
  reg->Register(tools::builtin::NewBashTool(terminal::NewNativeDriverFor("bash", "")));
  const Wire w = GetParam();
  v.Push(Speak(w, {"Reading first.", {{"call_1", "read_file", Json({{"path", file.string()}})}}}));
  v.Push(Speak(w, {"", {{"call_2", "edit_file", Json({{"path", file.string()}, {"old_string", "beta"}, {"new_string", "gamma"}})}}}));
  // The relative path works only because the command runs in the agent's cwd. It comes after the
  // edit, so its output has to show gamma, while the first read still shows beta.
  v.Push(Speak(w, {"", {{"call_3", "bash", Json({{"command", "cat notes.txt && echo shell-ok"}})}}}));
  v.Push(Speak(w, {"All done.", {}}));

  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("vendor", v)};
  cfg->agent.default_model = "m";
  auto a = Make(cfg, reg);
  auto got = RunTurn(*a, "change beta to gamma");

  ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kStop) << got.Text() << (got.Last(EventType::kError) ? got.Last(EventType::kError)->err->Text() : "");
  EXPECT_EQ(ReadFile(file), "alpha\ngamma\n");
  EXPECT_NE(got.Text().find("All done."), std::string::npos);
  EXPECT_EQ(got.Count(EventType::kToolStart), 3);
  EXPECT_EQ(got.Count(EventType::kToolResult), 3);
  for (const auto& e : got.events) {
    if (e.type == EventType::kToolResult) {
      EXPECT_FALSE(e.tool_error) << e.tool_name << ": " << e.tool_text;
    }
  }
  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find("beta"), std::string::npos) << results[0];
  EXPECT_NE(results[2].find("gamma"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find("shell-ok"), std::string::npos) << results[2];

  // The follow-up requests carry each call with its result, in the wire's form.
  const auto reqs = v.Requests();
  // Three tool rounds and the closing answer make four requests. The fourth, at index 3, is the
  // only one that can carry all three calls, and the assertion guards that index.
  ASSERT_EQ(reqs.size(), 4u);
  const auto last = nlohmann::json::parse(reqs[3].body);
  const std::string body = last.dump();
  for (const char* id : {"call_1", "call_2", "call_3"}) EXPECT_NE(body.find(id), std::string::npos) << id;
  EXPECT_NE(body.find("<turn_context>"), std::string::npos) << "the envelope rides on the input";
  EXPECT_EQ(Json(a->Messages()[0].content[0].text).find("turn_context"), std::string::npos)
      << "the stored input stays as typed";
}

TEST_P(AgentVendorTest, RateLimitedPrimaryFallsBackAndCoolsDown) {
  FakeVendor primary, backup;
  const int code = GetParam() == Wire::kAnthropic ? 529 : 429;
  // Uses up every attempt the provider client makes by itself, so the agent sees one failed call
  // and only then switches to the backup.
  for (int i = 0; i < providers::common::kMaxAttempts; ++i) primary.Push(Status(code));
  backup.Push(Speak(GetParam(), {"backup answers", {}}));
  backup.Push(Speak(GetParam(), {"backup again", {}}));

  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("primary", primary), Entry("backup", backup)};
  cfg->agent.default_provider = "primary";
  cfg->agent.default_model = "big-model";
  cfg->agent.fallback_models = std::vector<std::string>{"backup/small-model"};
  auto a = Make(cfg);

  auto first = RunTurn(*a, "hello");
  EXPECT_NE(first.Text().find("[模型切换：primary/big-model 调用失败"), std::string::npos) << first.Text();
  EXPECT_NE(first.Text().find("改用 backup/small-model 重试]"), std::string::npos) << first.Text();
  EXPECT_NE(first.Text().find("backup answers"), std::string::npos);
  EXPECT_EQ(primary.RequestCount(), static_cast<size_t>(providers::common::kMaxAttempts));
  // The fallback entry is split at the slash: "backup" selects the provider and only "small-model"
  // goes over the wire.
  const auto sent = nlohmann::json::parse(backup.Requests().at(0).body);
  EXPECT_EQ(sent.at("model"), "small-model");

  // Has to run on the same agent, since the cool-down is remembered from the first turn. An
  // unchanged primary count and the missing switch notice show that the turn went straight to the
  // backup.
  auto second = RunTurn(*a, "again");
  EXPECT_EQ(primary.RequestCount(), static_cast<size_t>(providers::common::kMaxAttempts))
      << "the cooling primary is skipped";
  EXPECT_EQ(second.Text().find("模型切换"), std::string::npos);
  EXPECT_NE(second.Text().find("backup again"), std::string::npos);
}

TEST_P(AgentVendorTest, StreamCutBeforeContentIsRetriedAfterABackOff) {
  FakeVendor v;
  Reply cut = Reply::Stream();
  // Opens the message but sends no text, so the cut still counts as coming before content. On the
  // other wire the stream breaks without a single event.
  if (GetParam() == Wire::kAnthropic) cut.Anthropic(aev::MessageStart(3));
  cut.Cut();
  v.Push(std::move(cut));
  v.Push(Speak(GetParam(), {"second try works", {}}));
  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("vendor", v)};
  cfg->agent.default_provider = "vendor";
  cfg->agent.default_model = "m";
  auto a = Make(cfg);
  auto got = RunTurn(*a, "hi");
  EXPECT_NE(got.Text().find("[模型 vendor/m 中断，1s 后自动重试…]"), std::string::npos) << got.Text();
  EXPECT_NE(got.Text().find("second try works"), std::string::npos) << got.Text();
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kStop);
  EXPECT_EQ(v.RequestCount(), 2u);
}

TEST_P(AgentVendorTest, StreamCutAfterContentEndsWithADiagnostic) {
  FakeVendor v;
  Reply r = Reply::Stream();
  if (GetParam() == Wire::kAnthropic) {
    // The text block is deliberately left without a stop event, so the cut falls in the middle of
    // an answer.
    r.Anthropic(aev::MessageStart(3)).Anthropic(aev::BlockStart(0, "text")).Anthropic(aev::TextDelta(0, "half an ans"));
  } else {
    r.Data(oev::Content("half an ans"));
  }
  r.Cut();
  v.Push(std::move(r));
  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("vendor", v)};
  cfg->agent.default_provider = "vendor";
  cfg->agent.default_model = "m";
  auto a = Make(cfg);
  auto got = RunTurn(*a, "hi");
  EXPECT_NE(got.Text().find("[diagnostic] 模型 vendor/m 流被中断："), std::string::npos) << got.Text();
  ASSERT_NE(got.Last(EventType::kError), nullptr);
  EXPECT_EQ(errs::KindOf(*got.Last(EventType::kError)->err), errs::Kind::kNetwork);
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kError);
  // One request means there was no retry once text had been shown. The single stored message is
  // the user's input; the half answer is not kept in the history.
  EXPECT_EQ(v.RequestCount(), 1u);
  EXPECT_EQ(a->Messages().size(), 1u);
}

TEST_P(AgentVendorTest, ModelThatLoopsPastTheStepLimit) {
  FakeVendor v;
  auto reg = tools::NewRegistry();
  reg->Register(std::make_shared<tools::builtin::ReadFileTool>());
  const fs::path file = dir_.path() / "a.txt";
  WriteFile(file, "x\n");
  for (int i = 0; i < 3; ++i) {
    // The limit argument goes 1, 2, 3, so no two calls are identical and the step limit is what
    // ends the turn.
    v.Push(Speak(GetParam(), {"", {{"c" + std::to_string(i), "read_file", Json({{"path", file.string()}, {"limit", i + 1}})}}}));
  }
  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("vendor", v)};
  cfg->agent.max_loop_steps = 3;
  auto a = Make(cfg, reg);
  auto got = RunTurn(*a, "loop");
  EXPECT_EQ(got.Last(EventType::kTurnDone)->finish_reason, FinishReason::kLoopLimit);
  EXPECT_NE(got.Text().find("max_loop_steps=3"), std::string::npos);
  EXPECT_EQ(v.RequestCount(), 3u);
  // The warning is already in the third request, index 2, while the model can still act on it. No
  // fourth request follows.
  EXPECT_NE(nlohmann::json::parse(v.Requests()[2].body).dump().find("LAST allowed tool turn"), std::string::npos);
}

// Context management against real wire formats: the classifier, the
// compactor and the briefer are models of their own vendors. A session
// crosses its threshold and is compacted in place before a request; the
// classifier drops and summarises blocks after a turn; auto-compaction then
// drops a whole turn and the briefer names the session; every run leaves
// its dump, and a dropped body still reads back from the cold store.
TEST_P(AgentVendorTest, ClassifierCompactorAndBrieferRunThroughTheirVendors) {
  FakeVendor main_v, cls_v, sum_v;
  const Wire w = GetParam();
  auto reg = tools::NewRegistry();
  reg->Register(std::make_shared<tools::builtin::ReadFileTool>());
  const fs::path file = dir_.path() / "big.txt";
  std::string text;
  // Grows the file to at least 40000 bytes with numbered rows, for example "row 2 holds value 14",
  // so that a particular row can be looked for later.
  for (int i = 0; text.size() < 40000; ++i) text += "row " + std::to_string(i) + " holds value " + std::to_string(i * 7) + "\n";
  WriteFile(file, text);
  // Each turn takes two replies, a file read and then an answer, so three turns use exactly six.
  // The last check of the test confirms that none is left.
  for (int t = 1; t <= 3; ++t) {
    main_v.Push(Speak(w, {"", {{"call_" + std::to_string(t), "read_file", Json({{"path", file.string()}})}}}));
    main_v.Push(Speak(w, {"answer " + std::to_string(t), {}}));
  }
  // Only the first reply changes anything: it drops one tool exchange of turn 1 and asks for a
  // summary of that turn's answer, which the first reply of the summary vendor supplies.
  cls_v.Push(Speak(w, {"<actions><drop id=\"t1.tool1\"/><summary id=\"t1.r1\" hint=\"one line\"/></actions>", {}}));
  cls_v.Push(Speak(w, {"<actions/>", {}}));
  cls_v.Push(Speak(w, {"<actions/>", {}}));
  sum_v.Push(Speak(w, {"Answered the first question.", {}}));

  auto cfg = std::make_shared<config::Config>();
  cfg->providers = {Entry("main", main_v), Entry("cls", cls_v), Entry("sum", sum_v)};
  cfg->agent.default_provider = "main";
  cfg->agent.default_model = "m";
  cfg->compression.enable = true;
  cfg->compression.trigger_token_ratio = 0.5;
  cfg->compression.light_keep_recent = 2;
  cfg->compression.classifier_enabled = true;
  cfg->compression.classifier_provider = "cls";
  cfg->compression.classifier_min_bytes = 1;
  cfg->compression.classifier_min_subturns = 4;
  // The file reads must stay whole in the history to fill the window: no
  // cold stubs, also none that read_file declares.
  cfg->compression.cold_stub_thresholds_by_tool = {{"read_file", -1}};
  cfg->summary_model.provider = "sum";
  cfg->summary_model.model = "s";
  auto a = Make(cfg, reg);
  ASSERT_TRUE(a->SetModelContextWindow("main", "m", 30000));

  RunTurn(*a, "read the file");
  RunTurn(*a, "read it again");
  // Classification and summarising go on after the turn's channel closes. Waiting for the request
  // counts and for idle background work keeps the checks below from racing with them, and shows
  // that the replies queued so far are used up.
  ASSERT_TRUE(Eventually([&] { return cls_v.RequestCount() == 3 && sum_v.RequestCount() == 1 && a->BackgroundRunning() == 0; }));
  // The prompt contains current_turn="t2", but dump() escapes the quotes inside the JSON string,
  // so the text searched for needs a backslash before each quote.
  EXPECT_NE(nlohmann::json::parse(cls_v.Requests()[0].body).dump().find("<conversation current_turn=\\\"t2\\\">"),
            std::string::npos);
  // The drop action named t1.tool1, while the stored result body is found under t1.tr1.
  auto dropped = a->ColdStore()->Get("t1.tr1");
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->full_text.find("row 0 holds value 0"), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    // The manifest gives positions in the message list. Both are fetched anew on every poll, so a
    // position is not applied to an older copy of the history.
    const auto b = a->TurnManifest().Lookup("t1.r1");
    const auto msgs = a->Messages();
    return b && msgs[b->msg_idx].content[b->block_idx].text.find("Answered the first question.") != std::string::npos;
  }));

  // Auto-compaction: the vendor reports 10 input tokens per request.
  ASSERT_TRUE(a->SetAutoCompact("10"));
  // Pushed only now that the earlier queues are empty, so the next request to each vendor gets
  // these replies.
  cls_v.Push(Speak(w, {"<actions><drop_turn id=\"t1\"/><keep_turn id=\"t2\"/><keep_turn id=\"t3\"/></actions>", {}}));
  sum_v.Push(Speak(w, {"## Goal\nRead the file\n<topic_name>Reading big.txt</topic_name>", {}}));
  RunTurn(*a, "and once more");
  ASSERT_TRUE(Eventually([&] { return a->SessionTitle() == "Reading big.txt" && a->BackgroundRunning() == 0; }));
  EXPECT_FALSE(a->TurnManifest().Lookup("t1.q1"));
  // The topic_name element becomes the session title and is cut out of the brief together with the
  // line break before it.
  EXPECT_EQ(a->CompactBrief(), "## Goal\nRead the file");
  EXPECT_EQ(a->Messages().front().content[0].text, "read it again");

  std::map<std::string, int> kinds;
  for (const auto& e : fs::directory_iterator(dir_.path() / ".pelmo" / "compress_context")) {
    const std::string n = e.path().filename().string();
    // The kind is read from the file name; a name with neither marker counts as forced, the
    // compaction made in place before a request. Its number is checked only as a minimum, the
    // other two exactly.
    kinds[n.find("_classifier_") != std::string::npos ? "classifier"
          : n.find("_compact_") != std::string::npos  ? "compact"
                                                       : "forced"]++;
  }
  EXPECT_EQ(kinds["classifier"], 1);
  EXPECT_EQ(kinds["compact"], 1);
  EXPECT_GE(kinds["forced"], 1);
  EXPECT_EQ(main_v.Pending(), 0u);
}

// Runs every test once per wire. The returned names become part of the test names, so they have to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Wires, AgentVendorTest, ::testing::Values(Wire::kOpenAI, Wire::kAnthropic),
                         [](const auto& info) { return info.param == Wire::kOpenAI ? "OpenAI" : "Anthropic"; });

}  // namespace
}  // namespace pelmo::agent
