// Context management through the agent: forced light compaction before a
// request, the classifier run after a turn and on demand, turn compaction
// with its briefer, the auto-compaction trigger, and the faults that must
// never come back: a manifest out of step with the history, a summary or
// drop landing on another block, a lost first cold-store body, a failing
// background job that retries after every turn.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <regex>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/compact/turns.h"
#include "pkg/session/session.h"
#include "pkg/tools/builtin/view_detail.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {
namespace {

using namespace testing;

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Answers block summaries only when released; any other call at once.
class GatedSummaries final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    const bool gated = StartsWith(req.system, "You are a context-compression summarizer");
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
      if (!gated) {
        ++brief_calls_;
        reply = brief_reply_;
      } else {
        ++summary_calls_;
        reply = "SUMMARY OF " + req.messages.at(0).content.at(0).text.substr(0, 12);
      }
    }
    return llm::Stream::Start(ctx, [this, gated, reply](const kit::Context& sctx, llm::EventChannel& out) {
      if (gated) {
        // The stream's context ends without a notify: look again now and then.
        std::unique_lock<std::mutex> lock(mu_);
        while (!open_ && !sctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (!out.Send(sctx, Ev(llm::StreamEventType::kTextDelta, reply))) return;
      (void)out.Send(sctx, Finish(llm::FinishReason::kStop));
    });
  }
  std::string Name() const override { return "sum"; }
  std::string Type() const override { return "scripted"; }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void SetBrief(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    brief_reply_ = std::move(s);
  }
  int SummaryCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return summary_calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int calls_ = 0, brief_calls_ = 0, summary_calls_ = 0;
  std::string brief_reply_ = "## Goal\n-\n<topic_name>A title</topic_name>";

 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
};

Answer WithUsage(Answer a, int64_t input_tokens) {
  llm::StreamEvent u;
  u.type = llm::StreamEventType::kUsage;
  u.usage = llm::Usage{};
  u.usage->input_tokens = input_tokens;
  a.events.insert(a.events.begin(), u);
  return a;
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<ScriptedClient>("main");
    cls_ = std::make_shared<ScriptedClient>("cls");
    sum_ = std::make_shared<GatedSummaries>();
    ServeClients("ctxscripted", {{"main", main_}, {"cls", cls_}, {"sum", sum_}});
    cfg_ = ScriptedConfig("ctxscripted", {"main", "cls", "sum"});
    cfg_->compression.classifier_provider = "cls";
    cfg_->compression.classifier_model = "c1";
    cfg_->summary_model.provider = "sum";
    cfg_->summary_model.model = "s1";
    tools_ = tools::NewRegistry();
    tools_->Register(std::make_shared<ProbeTool>(
        "read_file", tools::Safety::kReadOnly, [this](const kit::Context&, std::string_view input) -> errs::Result<tools::Result> {
          return tools::TextResult("BODY " + std::string(input) + " " + std::string(result_bytes_, 'x'));
        }));
  }

  std::shared_ptr<Agent> Make(Options o = {}) {
    o.tool_reg = tools_;
    return NewAgent(cfg_, dir_.path(), std::move(o));
  }

  // One turn: the model reads a file, then answers.
  void ToolTurn(Agent& a, int n, int64_t input_tokens = 0) {
    const std::string id = "call" + std::to_string(n);
    main_->Push(WithUsage(CallsAnswer({Call(id, "read_file", "{\"n\":" + std::to_string(n) + "}")}), input_tokens));
    main_->Push(WithUsage(TextAnswer("answer " + std::to_string(n)), input_tokens));
    auto ch = a.Run(kit::Context::Background(), Input{"question " + std::to_string(n)});
    ASSERT_TRUE(ch.has_value());
    auto got = Collect(*ch);
    ASSERT_TRUE(got.closed);
  }

  std::vector<std::string> Dumps(std::string_view kind) const {
    std::vector<std::string> out;
    const fs::path dir = dir_.path() / ".pelmo" / "compress_context";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(kind) != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }

  int CompactorCalls() const {
    int n = 0;
    for (const auto& r : cls_->Requests()) n += StartsWith(r.system, "You are the conversation compactor") ? 1 : 0;
    return n;
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tools::Registry> tools_;
  std::shared_ptr<ScriptedClient> main_, cls_;
  std::shared_ptr<GatedSummaries> sum_;
  size_t result_bytes_ = 100;
};

// Every block names the content it was recorded for.
void ExpectManifestInStep(Agent& a) {
  const auto msgs = a.Messages();
  for (const auto& b : a.TurnManifest().AllBlocks()) {
    SCOPED_TRACE(b.id);
    ASSERT_LT(b.msg_idx, static_cast<int64_t>(msgs.size()));
    const auto& m = msgs[static_cast<size_t>(b.msg_idx)];
    ASSERT_LT(b.block_idx, static_cast<int64_t>(m.content.size()));
    const auto& c = m.content[static_cast<size_t>(b.block_idx)];
    if (b.kind == manifest::kKindInput) {
      EXPECT_EQ(m.role, llm::kRoleUser);
    } else if (b.kind == manifest::kKindReply) {
      EXPECT_EQ(m.role, llm::kRoleAssistant);
      EXPECT_EQ(c.type, llm::kBlockText);
    } else if (b.kind == manifest::kKindTool) {
      ASSERT_TRUE(c.tool_use);
      EXPECT_EQ(c.tool_use->id, b.tool_use_id);
    } else if (b.kind == manifest::kKindToolResult) {
      ASSERT_TRUE(c.tool_result);
      EXPECT_EQ(c.tool_result->tool_use_id, b.tool_use_id);
    }
  }
}

// A tool call that takes a millisecond or more (any call, on a loaded
// machine) has "[took Nms] " put before its result, and a summary of that
// result reads it too: the checks of block texts look past it.
std::string WithoutDurations(const std::string& text) {
  static const std::regex took(R"(\[took [0-9.]+m?s\] )");
  return std::regex_replace(text, took, "");
}

std::string RawBodyOf(Agent& a, const std::string& id) {
  auto b = a.TurnManifest().Lookup(id);
  if (!b) return "<no block>";
  const auto msgs = a.Messages();
  const auto& c = msgs.at(static_cast<size_t>(b->msg_idx)).content.at(static_cast<size_t>(b->block_idx));
  if (c.tool_result) return c.tool_result->content.empty() ? "" : c.tool_result->content[0].text;
  if (c.tool_use) return c.tool_use->input;
  return c.text;
}

std::string BodyOf(Agent& a, const std::string& id) { return WithoutDurations(RawBodyOf(a, id)); }

TEST_F(ContextTest, ForcedCompactionClipsInPlaceKeepsTheManifestInStepAndLeavesADump) {
  cfg_->compression.enable = true;
  cfg_->compression.trigger_token_ratio = 0.5;
  result_bytes_ = 20000;
  auto a = Make();
  ASSERT_TRUE(a->SetModelContextWindow("main", "m1", 4000));
  // A history with repeats that light compression drops: the messages after
  // them move down and the manifest must follow.
  a->TurnManifest().StartTurn();
  std::vector<llm::Message> h;
  for (int i = 0; i < 3; ++i) {
    h.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("same question")}, false});
    (void)a->TurnManifest().AddBlock(manifest::kKindInput, static_cast<int64_t>(h.size() - 1), 0, "");
  }
  a->ReplaceHistory(h);
  for (int n = 1; n <= 4; ++n) ToolTurn(*a, n);
  const auto msgs = a->Messages();
  EXPECT_LT(msgs.size(), 3u + 4 * 4);  // two repeats went
  EXPECT_FALSE(Dumps("_").empty());
  ExpectManifestInStep(*a);
  // The newest messages are never touched.
  EXPECT_EQ(BodyOf(*a, a->TurnManifest().LookupToolResult("call4")->id).size(),
            std::string("BODY {\"n\":4} ").size() + 20000);
  // The estimate stays bounded: the compaction did not re-run at every step
  // once it could get no further (each run leaves one dump).
  EXPECT_LE(Dumps("_").size(), 4u);
}

// A session working in a sub-folder of its project leaves its dumps in the
// project's state folder: a .pelmo made in the sub-folder would hide the
// project's, and one there may be a link the search passed over.
TEST_F(ContextTest, DumpsGoToTheSessionsStateFolderFromASubFolder) {
  cfg_->compression.enable = true;
  cfg_->compression.trigger_token_ratio = 0.5;
  result_bytes_ = 20000;
  const fs::path sub = dir_.path() / "sub";
  fs::create_directories(sub);
  Options o;
  o.tool_reg = tools_;
  o.project_dir = (dir_.path() / ".pelmo").string();
  auto a = NewAgent(cfg_, sub, std::move(o));
  ASSERT_TRUE(a->SetModelContextWindow("main", "m1", 4000));
  for (int n = 1; n <= 3; ++n) ToolTurn(*a, n);
  EXPECT_FALSE(Dumps("_").empty());
  EXPECT_FALSE(fs::exists(sub / ".pelmo")) << "a second state folder was made in the sub-folder";
}

TEST_F(ContextTest, TurnsStoppedByTheStepOrRepeatLimitStartTheClassifier) {
  struct Case {
    const char* name;
    int64_t max_steps;
    int calls;  // identical read_file calls the model makes, one per step
  } cases[] = {
      {"step limit", 1, 1},
      {"repeat limit", 99, 6},
  };
  cfg_->compression.classifier_enabled = true;
  cfg_->compression.classifier_min_bytes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.max_loop_steps = c.max_steps;
    auto a = Make(std::move(o));
    // A finished turn first, so the limited one has blocks outside the
    // current turn to classify; it must not start a run itself.
    cfg_->compression.classifier_min_subturns = 100;
    main_->Push(TextAnswer("first answer"));
    auto first = a->Run(kit::Context::Background(), Input{"first"});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(Collect(*first).closed);
    cfg_->compression.classifier_min_subturns = 1;
    const size_t before = cls_->Requests().size();
    cls_->Push(TextAnswer("<actions/>"));
    cls_->Push(TextAnswer("<actions/>"));
    for (int i = 0; i < c.calls; ++i) main_->Push(CallsAnswer({Call("same" + std::to_string(i), "read_file", "{}")}));
    auto ch = a->Run(kit::Context::Background(), Input{"loop"});
    ASSERT_TRUE(ch.has_value());
    auto got = Collect(*ch);
    ASSERT_TRUE(got.closed);
    const Event* done = got.Last(EventType::kTurnDone);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->finish_reason, FinishReason::kLoopLimit);
    EXPECT_TRUE(Eventually([&] { return cls_->Requests().size() > before && a->BackgroundRunning() == 0; }))
        << "no classifier run after a turn that ended at its limit";
    a->Close(kit::Context::Background());
  }
}

TEST_F(ContextTest, ClassifierRunsAfterATurnDropsSummarisesPinsAndLeavesADump) {
  cfg_->compression.classifier_enabled = true;
  cfg_->compression.classifier_min_bytes = 1;
  cfg_->compression.classifier_min_subturns = 1;
  result_bytes_ = 3000;
  auto a = Make();
  // The first two turns must not start a run: keep the classifier off until the third.
  cfg_->compression.classifier_min_subturns = 6;
  ToolTurn(*a, 1);
  ToolTurn(*a, 2);
  const std::string original = BodyOf(*a, "t1.tr1");
  cls_->Push(TextAnswer("```xml\n<actions>\n<pin label=\"decision\">use A & B</pin>\n<drop id=\"t1.tool1\"/>\n"
                        "<summary id=\"t2.tr1\" hint=\"keep the count\"/>\n<pin id=\"t1.q1\" label=\"goal\"/>\n"
                        "<pin id=\"t1.r1\" label=\"bad\"/>\n<drop id=\"t3.tr1\"/>\n<drop id=\"t99.tr1\"/>\n</actions>\n```"));
  cls_->Push(TextAnswer("<actions/>"));
  cls_->Push(TextAnswer("<actions/>"));
  ToolTurn(*a, 3);
  ASSERT_TRUE(Eventually([&] { return !Dumps("_classifier_").empty() && a->BackgroundRunning() == 0; }));
  // Drop aimed at the call went to its result; the call's input is emptied.
  EXPECT_TRUE(StartsWith(BodyOf(*a, "t1.tr1"), "[cold:t1.tr1 "));
  EXPECT_EQ(BodyOf(*a, "t1.tool1"), "{}");
  auto entry = a->ColdStore()->Get("t1.tr1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(WithoutDurations(entry->full_text), original);
  EXPECT_EQ(a->TurnManifest().Lookup("t1.tr1")->compress_count, 1);
  EXPECT_EQ(a->TurnManifest().Lookup("t1.tool1")->compress_count, 1);
  // The summary landed on its block.
  // (The summary and the size read a duration prefix when the call took a
  // millisecond.)
  EXPECT_TRUE(std::regex_search(RawBodyOf(*a, "t2.tr1"),
                                std::regex(R"(^\[t2\.tr1 summary — full (2\.9|3\.0)K lives in cold-store, view_detail\("t2\.tr1"\) )"
                                           R"(for original\]\nSUMMARY OF (BODY \{"n":2\}|\[took [0-9]+ms\] B))")))
      << RawBodyOf(*a, "t2.tr1");
  // Pins: the promoted question and the free-form pin (lenient reading of the bare &).
  std::map<std::string, std::string> pins;
  for (const auto& s : a->Pins().All()) pins[s.label] = s.content;
  EXPECT_EQ(pins["goal"], "question 1");
  EXPECT_EQ(pins["decision"], "use A & B");
  EXPECT_EQ(pins.count("bad"), 0u);
  // The current turn's result stays whole.
  EXPECT_TRUE(StartsWith(BodyOf(*a, "t3.tr1"), "BODY"));
  const std::string dump = ReadFile(Dumps("_classifier_").at(0));
  EXPECT_NE(dump.find("=== classifier loop (auto) @ "), std::string::npos);
  EXPECT_NE(dump.find("stop_reason           = no_progress"), std::string::npos) << dump;
  EXPECT_NE(dump.find("skipped_current_turn= 1"), std::string::npos);
  EXPECT_NE(dump.find("redirected_tool→tr  = 1"), std::string::npos);
  // The classifier saw the rendered conversation.
  const auto reqs = cls_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].call_kind, llm::kCallClassifier);
  EXPECT_NE(reqs[0].messages[0].content[0].text.find("<turn id=\"t3\" frozen=\"false\""), std::string::npos);
  ExpectManifestInStep(*a);
}

TEST_F(ContextTest, SummaryLandsOnItsBlockAfterTheHistoryShiftedAndRecompressionKeepsTheFirstBody) {
  cfg_->compression.classifier_enabled = true;
  auto a = Make();
  for (int n = 1; n <= 4; ++n) ToolTurn(*a, n);
  const std::string t3 = BodyOf(*a, "t3.tr1");
  const std::string t2_original = BodyOf(*a, "t2.tr1");
  sum_->Close();
  cls_->Push(TextAnswer("<actions><summary id=\"t3.tr1\" hint=\"h\"/></actions>"));
  cls_->Push(TextAnswer("<actions/>"));
  cls_->Push(TextAnswer("<actions/>"));
  auto r = a->ClassifyNow(kit::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->summarized_kicked, 1);
  ASSERT_TRUE(Eventually([&] { return sum_->SummaryCalls() == 1; }));
  const int64_t before_idx = a->TurnManifest().Lookup("t3.tr1")->msg_idx;
  // Turn 1 goes while the summary is pending: every later message moves.
  cls_->Push(TextAnswer("<actions><drop_turn id=\"t1\"/><keep_turn id=\"t2\"/><keep_turn id=\"t3\"/></actions>"));
  auto c = a->CompactNow(kit::Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->turns_dropped, 1);
  EXPECT_LT(a->TurnManifest().Lookup("t3.tr1")->msg_idx, before_idx);
  const std::string at_old_position = [&] {
    const auto msgs = a->Messages();
    const auto& m = msgs.at(static_cast<size_t>(before_idx));
    return m.content.empty() || !m.content[0].tool_result ? std::string() : m.content[0].tool_result->content[0].text.str();
  }();
  sum_->Open();
  ASSERT_TRUE(Eventually([&] { return StartsWith(BodyOf(*a, "t3.tr1"), "[t3.tr1 summary"); }));
  EXPECT_TRUE(a->BackgroundRunning() == 0 || Eventually([&] { return a->BackgroundRunning() == 0; }));
  // Nothing else was written over.
  if (!at_old_position.empty()) {
    const auto msgs = a->Messages();
    EXPECT_EQ(msgs.at(static_cast<size_t>(before_idx)).content[0].tool_result->content[0].text, at_old_position);
  }
  ExpectManifestInStep(*a);
  // Compressing the summarised block again: its stored body stays the first one.
  cls_->Push(TextAnswer("<actions><drop id=\"t3.tr1\"/></actions>"));
  cls_->Push(TextAnswer("<actions/>"));
  cls_->Push(TextAnswer("<actions/>"));
  ASSERT_TRUE(a->ClassifyNow(kit::Context::Background()));
  EXPECT_TRUE(StartsWith(BodyOf(*a, "t3.tr1"), "[cold:t3.tr1 "));
  EXPECT_EQ(WithoutDurations(a->ColdStore()->Get("t3.tr1")->full_text), t3);
  EXPECT_EQ(a->TurnManifest().Lookup("t3.tr1")->compress_count, 2);
  // The budget is spent: a third compression is refused.
  cls_->Push(TextAnswer("<actions><drop id=\"t3.tr1\"/></actions>"));
  cls_->Push(TextAnswer("<actions/>"));
  auto third = a->ClassifyNow(kit::Context::Background());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->dropped, 0);
  EXPECT_EQ(BodyOf(*a, "t2.tr1"), t2_original);
}

TEST_F(ContextTest, FailingClassifierBacksOffInsteadOfFailingAfterEveryTurn) {
  cfg_->compression.classifier_enabled = true;
  cfg_->compression.classifier_min_bytes = 1;
  cfg_->compression.classifier_min_subturns = 1;
  auto a = Make();
  int notices = 0;
  for (int n = 1; n <= 8; ++n) {
    cls_->Push(TextAnswer("I cannot do that"));
    const std::string id = "call" + std::to_string(n);
    main_->Push(CallsAnswer({Call(id, "read_file", "{}")}));
    main_->Push(TextAnswer("answer"));
    auto ch = a->Run(kit::Context::Background(), Input{"q" + std::to_string(n)});
    ASSERT_TRUE(ch);
    auto got = Collect(*ch);
    if (got.Text().find("后台 classifier 自动压缩失败") != std::string::npos) ++notices;
    ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
  }
  // Attempts after turns 2, 3, 5 (waiting 1, then 2 turns, then 4): far fewer than 8.
  const size_t attempts = cls_->Requests().size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 4u);
  EXPECT_FALSE(Dumps("_classifier_FAILED_").empty());
  // A manual run still reports the failure at once.
  cls_->Push(TextAnswer("still no"));
  auto manual = a->ClassifyNow(kit::Context::Background());
  ASSERT_FALSE(manual);
  EXPECT_TRUE(StartsWith(manual.error().Text(), "classifier call failed: classifier parse: no <actions> element found"));
  (void)notices;
}

TEST_F(ContextTest, ClassifierDisabledAndBusyRefusals) {
  auto a = Make();
  auto r = a->ClassifyNow(kit::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "classifier disabled (Compression.ClassifierEnabled=false)");
  cfg_->compression.classifier_enabled = true;
  // Only the current turn has blocks: nothing to do, no model call.
  ToolTurn(*a, 1);
  auto done = a->ClassifyNow(kit::Context::Background());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->passes, 0);
  EXPECT_EQ(done->stop_reason, "done");
  EXPECT_TRUE(cls_->Requests().empty());
}

TEST_F(ContextTest, TurnCompactionGuardsRecentTurnsAndStoresRecapAndTitle) {
  auto a = Make();
  for (int n = 1; n <= 7; ++n) ToolTurn(*a, n);
  sum_->SetBrief("## Goal\nShip it\n## Key decisions\n-\n<topic_name>Shipping the thing</topic_name>\n"
                 "<topic_desc>about shipping</topic_desc>");
  cls_->Push(TextAnswer("<actions><drop_turn id=\"t1\"/><summarize_turn id=\"t2\">Read n=2 &amp; got 100 x.</summarize_turn>"
                        "<keep_turn id=\"t3\"/><drop_turn id=\"t6\"/><drop_turn id=\"t7\"/><keep_turn id=\"t99\"/>"
                        "<drop_turn id=\"t5\"/><summarize_turn id=\"t5\">later wins</summarize_turn></actions>"));
  const size_t before = a->MessageCount();
  auto r = a->CompactNow(kit::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->turns_total, 7);
  EXPECT_EQ(r->turns_dropped, 1);
  EXPECT_EQ(r->turns_summarized, 2);
  EXPECT_EQ(r->turns_kept, 2);    // t3, t99
  EXPECT_EQ(r->turns_refused, 2);  // t6 (most recent finished), t7 (current)
  EXPECT_EQ(r->messages_before, static_cast<int64_t>(before));
  EXPECT_EQ(r->messages_after, static_cast<int64_t>(before) - 4 - 2 - 2);
  EXPECT_FALSE(r->recent_relaxed);
  EXPECT_EQ(a->SessionTitle(), "Shipping the thing");
  EXPECT_EQ(a->CompactBrief(), "## Goal\nShip it\n## Key decisions\n-");
  EXPECT_FALSE(a->TurnManifest().Lookup("t1.q1"));
  EXPECT_TRUE(a->TurnManifest().Lookup("t2.q1"));
  EXPECT_FALSE(a->TurnManifest().Lookup("t2.tr1"));
  bool found = false;
  for (const auto& m : a->Messages()) {
    if (!m.content.empty() && m.content[0].text == "[turn t2 /compact summary]\nRead n=2 & got 100 x.") found = true;
  }
  EXPECT_TRUE(found);
  ExpectManifestInStep(*a);
  ASSERT_EQ(Dumps("_compact_").size(), 1u);
  const std::string dump = ReadFile(Dumps("_compact_")[0]);
  EXPECT_NE(dump.find("turns_refused   = 2 (current/recent-guard refusals)"), std::string::npos);
  EXPECT_NE(dump.find("t7 [current]: user=\"question 7\" → tools[read_file] → reply=\"answer 7\""), std::string::npos)
      << dump;
  // The compactor saw the table, the briefer the history.
  EXPECT_EQ(CompactorCalls(), 1);

  // A failed compactor changes nothing and leaves a failure dump.
  const auto msgs = a->Messages();
  cls_->Push(TextAnswer("no xml"));
  auto bad = a->CompactNow(kit::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Text(), "compactor parse: no <actions> element (response preview: \"no xml\")"));
  EXPECT_EQ(a->Messages(), msgs);
  EXPECT_EQ(Dumps("_compact_FAILED_").size(), 1u);
}

TEST_F(ContextTest, AutoCompactionTriggersAfterATurnAndBacksOffWhenItChangesNothing) {
  auto a = Make();
  ASSERT_TRUE(a->SetModelContextWindow("main", "m1", 100000));
  auto set = a->SetAutoCompact("5%");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->tokens, 5000);
  EXPECT_EQ(a->GetAutoCompactStatus().spec, "5%");
  ToolTurn(*a, 1, 4999);
  ToolTurn(*a, 2, 4999);
  ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
  EXPECT_EQ(CompactorCalls(), 0);
  cls_->Push(TextAnswer("<actions><drop_turn id=\"t1\"/></actions>"));
  ToolTurn(*a, 3, 5000);
  ASSERT_TRUE(Eventually([&] { return CompactorCalls() == 1 && a->BackgroundRunning() == 0; }));
  ASSERT_TRUE(Eventually([&] { return !a->TurnManifest().Lookup("t1.q1"); }));
  EXPECT_EQ(Dumps("_compact_").size(), 1u);
  // Every later run keeps everything: after the first no-change run the
  // trigger waits 1, then 2 turns.
  for (int n = 4; n <= 9; ++n) {
    cls_->Push(TextAnswer("<actions/>"));
    ToolTurn(*a, n, 6000);
    ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
  }
  EXPECT_LE(CompactorCalls(), 1 + 3);
  EXPECT_GE(CompactorCalls(), 2);
  // Saved and restored with the session settings.
  EXPECT_EQ(a->SetKeepRecentTurns(1), 3);
  EXPECT_EQ(a->SetKeepRecentTurns(0), 0);
  EXPECT_FALSE(a->SetAutoCompact("150%"));
  EXPECT_EQ(a->GetAutoCompactStatus().threshold_tokens, 5000);
}

TEST_F(ContextTest, UnreadableCompactorAnswerIsToldOnceWhenNothingElseBoundsTheHistory) {
  struct Case {
    const char* name;
    bool compression;  // forced compaction on: the window stays guarded
    int want_notices;
  } cases[] = {
      {"compression off", false, 1},
      {"compression on", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->compression.enable = c.compression;
    cfg_->compression.trigger_token_ratio = c.compression ? 0.8 : 0;
    auto a = Make();
    ASSERT_TRUE(a->SetModelContextWindow("main", "m1", 100000));
    ASSERT_TRUE(a->SetAutoCompact("5%"));
    const int calls_before = CompactorCalls();
    int notices = 0;
    for (int n = 1; n <= 6; ++n) {
      cls_->Push(TextAnswer("I would rather not answer in XML"));
      main_->Push(WithUsage(TextAnswer("answer " + std::to_string(n)), 6000));
      auto ch = a->Run(kit::Context::Background(), Input{"question " + std::to_string(n)});
      ASSERT_TRUE(ch.has_value());
      const std::string text = Collect(*ch).Text();
      for (size_t at = 0; (at = text.find("压缩模型的回复无法解析", at)) != std::string::npos; ++at) ++notices;
      if (n == 2 && c.want_notices > 0) {
        EXPECT_NE(text.find("enable = true"), std::string::npos) << text;
        EXPECT_NE(text.find("trigger_token_ratio"), std::string::npos) << text;
      }
      ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
    }
    EXPECT_GE(CompactorCalls() - calls_before, 2) << "the compaction failed more than once";
    EXPECT_EQ(notices, c.want_notices);
    a->Close(kit::Context::Background());
  }
}

TEST_F(ContextTest, LongSessionKeepsAnsweringUnderASmallWindowAndEveryStubResolves) {
  cfg_->compression.enable = true;
  cfg_->compression.trigger_token_ratio = 0.6;
  cfg_->compression.cold_stub_threshold = 4000;
  result_bytes_ = 6000;
  tools_->Register(std::make_shared<tools::builtin::ViewDetailTool>());
  auto a = Make();
  const int64_t window = 40000;
  ASSERT_TRUE(a->SetModelContextWindow("main", "m1", window));
  ASSERT_TRUE(a->SetAutoCompact("50%"));
  for (int n = 1; n <= 200; ++n) {
    // The usage the fake reports is the estimate of what was sent.
    const int64_t sent = a->EstimateHistoryTokens();
    cls_->Push(TextAnswer("<actions>" +
                          [&] {
                            std::string s;
                            for (int t = 1; t < n - 1; ++t) s += "<drop_turn id=\"t" + std::to_string(t) + "\"/>";
                            return s;
                          }() +
                          "</actions>"));
    ToolTurn(*a, n, sent);
    ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
  }
  // Requests stayed within the window (estimated as the agent does).
  int64_t largest = 0;
  for (const auto& req : main_->Requests()) {
    int64_t t = 0;
    for (const auto& m : req.messages) t += MessageTokens(m);
    largest = std::max(largest, t);
  }
  EXPECT_LT(largest, window);
  ExpectManifestInStep(*a);
  // Every stub in the history names an entry that view_detail reads back.
  std::vector<std::string> ids;
  for (const auto& m : a->Messages()) {
    for (const auto& c : m.content) {
      std::string text = c.text;
      if (c.tool_result && !c.tool_result->content.empty()) text = c.tool_result->content[0].text;
      if (!StartsWith(text, "[cold:")) continue;
      ids.push_back(text.substr(6, text.find(' ') - 6));
    }
  }
  ASSERT_FALSE(ids.empty());
  std::vector<std::vector<llm::StreamEvent>> calls;
  for (size_t i = 0; i < ids.size(); ++i) calls.push_back(Call("v" + std::to_string(i), "view_detail", "{\"id\":\"" + ids[i] + "\"}"));
  main_->Push(CallsAnswer(calls));
  main_->Push(TextAnswer("read back"));
  cls_->Push(TextAnswer("<actions/>"));
  auto ch = a->Run(kit::Context::Background(), Input{"show me the stored results"});
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Collect(*ch).closed);
  const auto texts = ToolResultTexts(a->Messages());
  ASSERT_GE(texts.size(), ids.size());
  for (size_t i = texts.size() - ids.size(); i < texts.size(); ++i) {
    EXPECT_NE(texts[i].find("BODY {"), std::string::npos) << texts[i].substr(0, 300);
  }
}

TEST_F(ContextTest, SettingsRecapAndTitleSurviveAResume) {
  auto store = std::make_shared<session::FileStore>((dir_.path() / "sessions").string());
  Options o;
  o.sessions = store;
  o.session_id = "s-resume";
  auto a = Make(o);
  ASSERT_TRUE(a->SetModelContextWindow("main", "m1", 200000));
  auto set = a->SetAutoCompact("15%");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->tokens, 30000);
  EXPECT_EQ(a->SetKeepRecentTurns(-4), 0);
  ToolTurn(*a, 1);
  ToolTurn(*a, 2);
  cls_->Push(TextAnswer("<actions><keep_turn id=\"t1\"/><keep_turn id=\"t2\"/></actions>"));
  ASSERT_TRUE(a->CompactNow(kit::Context::Background()));
  a.reset();

  // Resumed under another window and a configured hard window of 5: the
  // percentage is resolved again, the explicit "off" wins over the default.
  cfg_->compression.keep_recent_turns = 5;
  auto probe = Make();
  ASSERT_TRUE(probe->SetModelContextWindow("main", "m1", 128000));
  probe.reset();
  auto b = Make(o);
  EXPECT_EQ(b->GetAutoCompactStatus().spec, "15%");
  EXPECT_EQ(b->GetAutoCompactStatus().threshold_tokens, 19200);
  EXPECT_EQ(b->HardRecentTurns(), 0);
  EXPECT_EQ(b->SessionTitle(), "A title");
  EXPECT_EQ(b->CompactBrief(), "## Goal\n-");
  ExpectManifestInStep(*b);
  // A fresh session takes the configured window.
  auto c = Make();
  EXPECT_EQ(c->HardRecentTurns(), 5);
}

TEST_F(ContextTest, ConversationTooLargeForTheClassifierIsRefusedWithoutACall) {
  cfg_->compression.classifier_enabled = true;
  auto a = Make();
  // One finished turn of 800 one-kilobyte questions, then an open turn.
  std::vector<llm::Message> h;
  a->TurnManifest().StartTurn();
  for (int i = 0; i < 800; ++i) {
    h.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(std::string(1100, 'q'))}, false});
    (void)a->TurnManifest().AddBlock(manifest::kKindInput, i, 0, "");
  }
  a->TurnManifest().StartTurn();
  a->ReplaceHistory(h);
  auto r = a->ClassifyNow(kit::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->skipped);
  EXPECT_TRUE(StartsWith(r->skip_reason, "rendered XML ")) << r->skip_reason;
  EXPECT_NE(r->skip_reason.find("byte limit even at tightest combo (1 KB / 8 turns) — run /compact first"),
            std::string::npos);
  EXPECT_TRUE(cls_->Requests().empty());
  ASSERT_EQ(Dumps("_classifier_FAILED_").size(), 1u);
  EXPECT_NE(ReadFile(Dumps("_classifier_FAILED_")[0]).find("(per-block clip 0, all turns)"), std::string::npos);
}

TEST_F(ContextTest, SummaryOfAnUndoneTurnIsNotWrittenOverTheTurnThatTookItsPlace) {
  cfg_->compression.classifier_enabled = true;
  auto a = Make();
  for (int n = 1; n <= 3; ++n) ToolTurn(*a, n);
  sum_->Close();
  cls_->Push(TextAnswer("<actions><summary id=\"t2.tr1\"/></actions>"));
  cls_->Push(TextAnswer("<actions/>"));
  cls_->Push(TextAnswer("<actions/>"));
  ASSERT_TRUE(a->ClassifyNow(kit::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return sum_->SummaryCalls() == 1; }));
  const int64_t old_idx = a->TurnManifest().Lookup("t2.tr1")->msg_idx;
  ASSERT_TRUE(a->UndoLastTurn());
  ASSERT_TRUE(a->UndoLastTurn());
  EXPECT_FALSE(a->TurnManifest().Lookup("t2.tr1"));
  ExpectManifestInStep(*a);
  // A new turn fills the places turn 2 had.
  ToolTurn(*a, 4);
  const auto tr = a->TurnManifest().LookupToolResult("call4");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->msg_idx, old_idx);
  const std::string body = BodyOf(*a, tr->id);
  sum_->Open();
  ASSERT_TRUE(Eventually([&] { return a->BackgroundRunning() == 0; }));
  EXPECT_EQ(BodyOf(*a, tr->id), body);
  ExpectManifestInStep(*a);
}

// Many short background jobs (one per summary) must not pile up threads, and
// stopping cancels and joins whatever still runs.
TEST(BackgroundTasksTest, FinishedTasksAreJoinedAndStopCancelsTheRest) {
  BackgroundTasks tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) tasks.Start([&](const kit::Context&) { ran.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return ran.load() == 200 && tasks.Running() == 0; }));
  std::atomic<bool> saw_cancel{false};
  tasks.Start([&](const kit::Context& ctx) {
    ctx.Wait();
    saw_cancel = true;
  });
  EXPECT_EQ(tasks.Running(), 1u);
  tasks.Stop();
  EXPECT_TRUE(saw_cancel.load());
  tasks.Start([&](const kit::Context&) { ran.fetch_add(1); });  // after Stop: ignored
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace pelmo::agent
