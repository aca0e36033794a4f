// After-turn work: skill sections in the prompt, next-turn skill prediction
// and turn indexing into the history daemon (a fake one here), including the
// faults each must not have: a sub-agent changing its parent's skills, a
// resumed session overwriting its first records, a slow daemon holding up a
// turn, unbounded queued work.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/agent/serial_queue.h"
#include "pkg/agent/shaping.h"
#include "pkg/agent/skill_sections.h"
#include "pkg/agent/turn_index.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/skills/skills.h"
#include "pkg/tools/history/skill_tools.h"

namespace pelmo::agent {
namespace {

using namespace testing;
using sessionclient::testing::FakeDaemon;
using sessionclient::testing::Reaction;

skills::Skill Mk(std::string name, std::string body, std::string desc = "", std::string cat = "", bool always = false) {
  skills::Skill s;
  s.name = std::move(name);
  s.body = std::move(body);
  s.description = std::move(desc);
  s.category = std::move(cat);
  s.always = always;
  return s;
}

// ---- Pure parts ----

TEST(SkillSections, RenderingAndIndex) {
  EXPECT_EQ(RenderSkillSections(nullptr).index, "");
  skills::Catalog cat;
  cat.AddOrReplace(Mk("a", "A body", "", "", true));
  cat.AddOrReplace(Mk("b", "B body", "desc b", "code", true));
  cat.AddOrReplace(Mk("c", "C body", "", "", true));
  cat.AddOrReplace(Mk("x", "X body", "dx", "git"));
  cat.AddOrReplace(Mk("y", "Y body"));
  auto s = RenderSkillSections(&cat);
  EXPECT_EQ(s.always_on, "### a\nA body\n\n---\n\n### b [code]\n_desc b_\n\nB body\n\n---\n\n### c\nC body\n");
  EXPECT_EQ(s.activated, "");
  EXPECT_EQ(s.index, "- x [git] — dx\n- y — (no description)");
  cat.Activate({"x", "y", "a"});
  s = RenderSkillSections(&cat);
  EXPECT_EQ(s.activated, "### x [git]\n_dx_\n\nX body\n\n---\n\n### y\nY body\n");
  EXPECT_EQ(s.index, "- x [git] — dx\n- y — (no description)") << "activated skills keep their index line";
}

TEST(SkillPrediction, ParsePredictedNames) {
  const std::vector<std::string> known = {"pdf-tools", "git-flow", "docx", "a", "b", "c", "d"};
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"NONE", {}},
      {"  none \n", {}},
      {"", {}},
      {"pdf-tools、git-flow/Unknown-Skill|\"docx\"", {"pdf-tools", "git-flow", "docx"}},
      {"a, b, a, c, d", {"a", "b", "c"}},
      {"PDF-Tools, `docx`", {"docx"}},
      {"a;NONE\nb", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePredictedNames(c.answer, known), c.want) << c.answer;
}

TEST(TurnIndex, SnippetsKeywordsAndShortening) {
  const std::string exact(500, 'r');
  EXPECT_EQ(ReplySnippet(exact), exact);
  // Byte 500 (index 499..501) lies inside a three-byte character.
  const std::string cut = std::string(499, 'r') + "中";
  ASSERT_EQ(cut.size(), 502u);
  EXPECT_EQ(ReplySnippet(cut), std::string(499, 'r') + "…");

  EXPECT_EQ(SplitKeywords(" build , ,cache，redis,, deploy "),
            (std::vector<std::string>{"build", "cache，redis", "deploy"}));
  EXPECT_TRUE(SplitKeywords("").empty());

  llm::Message m{llm::kRoleAssistant, {llm::ContentBlock::OfText("  a"), llm::ContentBlock::OfText("b  ")}, false};
  EXPECT_EQ(ReplyText(m), "ab");
  EXPECT_EQ(ShortenChars("中文字", 2), "中文…");
  EXPECT_EQ(ShortenChars("中文", 2), "中文");
  EXPECT_EQ(KeywordQuestion(std::string(499, 'u') + "中", "r"), "用户：" + std::string(499, 'u') + "\n助理：r");
}

// The turns of a saved history as the indexer numbered them. Each row's
// comment names the fault it catches.
TEST(TurnIndex, SavedTurnsOfAHistory) {
  using llm::ContentBlock;
  using llm::Message;
  auto user = [](const std::string& text) { return Message{llm::kRoleUser, {ContentBlock::OfText(text)}, false}; };
  auto said = [](const std::string& text) { return Message{llm::kRoleAssistant, {ContentBlock::OfText(text)}, false}; };
  const Message call{llm::kRoleAssistant, {ContentBlock::OfToolUse({"c1", "bash", "{}"})}, false};
  llm::ToolResultBlock result;
  result.tool_use_id = "c1";
  result.content = {ContentBlock::OfText("ok")};
  const Message tool_in_user{llm::kRoleUser, {ContentBlock::OfToolResult(result)}, false};
  const Message tool_msg{llm::kRoleTool, {ContentBlock::OfToolResult(result)}, false};
  struct Case {
    const char* name;  // and the fault it would catch
    std::vector<Message> history;
    int64_t next_turn;
    std::vector<std::tuple<int64_t, std::string, std::string>> want;
  } cases[] = {
      {"two turns numbered from 0", {user("q0"), said("a0"), user("q1"), said("a1")}, 2, {{0, "q0", "a0"}, {1, "q1", "a1"}}},
      {"tool results open no turn; the last answer is the reply",
       {user("q0"), call, tool_in_user, call, tool_msg, said("done")},
       1,
       {{0, "q0", "done"}}},
      {"the cancel marker opens no turn; the partial answer is the reply",
       {user("q0"), said("half"), user(kCancelMarker), user("q1"), said("a1")},
       2,
       {{0, "q0", "half"}, {1, "q1", "a1"}}},
      {"a turn without an answer has an empty reply", {user("q0")}, 1, {{0, "q0", ""}}},
      {"a compacted history holds the newest turns: numbered up to the next one",
       {user("q3"), said("a3"), user("q4"), said("a4")},
       5,
       {{3, "q3", "a3"}, {4, "q4", "a4"}}},
      {"no input, no turn", {said("hello")}, 0, {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::tuple<int64_t, std::string, std::string>> got;
    for (const auto& t : SavedTurns(tc.history, tc.next_turn)) got.emplace_back(t.turn_idx, t.user_text, t.reply);
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

// The turns of a saved history numbered by its manifest: each input takes
// its own turn's number, whatever was dropped or undone before or between.
// A manifest that cannot name every input's turn numbers nothing.
TEST(TurnIndex, SavedTurnsNumberedByTheManifest) {
  using llm::ContentBlock;
  using llm::Message;
  auto user = [](const std::string& text) { return Message{llm::kRoleUser, {ContentBlock::OfText(text)}, false}; };
  auto said = [](const std::string& text) { return Message{llm::kRoleAssistant, {ContentBlock::OfText(text)}, false}; };
  auto q = [](int64_t turn, int64_t msg_idx) {
    return manifest::Block{manifest::BlockID(turn, manifest::kKindInput, 1), manifest::kKindInput, turn, msg_idx, 0,
                           "", {}, {}, 0};
  };
  using Want = std::vector<std::tuple<int64_t, std::string, std::string>>;
  struct Case {
    const char* name;  // and the fault it would catch
    std::vector<Message> history;
    std::vector<manifest::Block> blocks;
    std::optional<Want> want;
  } cases[] = {
      {"dropped oldest turns: the rest keep their numbers, not counted back from the file's inputs",
       {user("q5"), said("a5"), user("q6"), said("a6"), user("q7")},
       {q(5, 0), q(6, 2), q(7, 4)},
       Want{{4, "q5", "a5"}, {5, "q6", "a6"}, {6, "q7", ""}}},
      {"an undone turn leaves its number unused: the turn after it is not given it",
       {user("q1"), said("a1"), user("q2"), said("a2"), user("q4"), said("a4")},
       {q(1, 0), q(2, 2), q(4, 4)},
       Want{{0, "q1", "a1"}, {1, "q2", "a2"}, {3, "q4", "a4"}}},
      {"the cancel marker opens no turn",
       {user("q1"), said("half"), user(kCancelMarker), user("q2"), said("a2")},
       {q(1, 0), q(2, 3)},
       Want{{0, "q1", "half"}, {1, "q2", "a2"}}},
      {"an input the manifest does not name: no numbers at all", {user("q1"), said("a1"), user("q2")}, {q(1, 0)},
       std::nullopt},
      {"indexes shifted under the manifest (lost lines)", {user("q1"), said("a1"), user("q2")}, {q(1, 1), q(2, 2)},
       std::nullopt},
      {"numbers out of order", {user("q1"), user("q2")}, {q(2, 0), q(1, 1)}, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = SavedTurns(tc.history, tc.blocks);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    if (!got) continue;
    Want numbered;
    for (const auto& t : *got) numbered.emplace_back(t.turn_idx, t.user_text, t.reply);
    EXPECT_EQ(numbered, *tc.want) << tc.name;
  }
}

// What a front end says at its end about turns not in the history index:
// the total, and where it is not all one kind, of which kind each is.
TEST(TurnIndex, UnindexedAtExitNoteCountsEveryKind) {
  const std::string tail = "; search_sessions will not find them, though the session file keeps them\n";
  const std::string unanswered = " turn(s) went to the history index (mnemor) but got no answer: a stopped or busy "
                                 "mnemor may still store them; until it does search_sessions will not find them, "
                                 "though the session file keeps them\n";
  struct Case {
    KeptTurns kept;
    IndexLoss lost;
    std::string want;
  } cases[] = {
      {0, {}, ""},
      {3, {}, "\n[history] 3 turn(s) never reached the history index (mnemor)" + tail},
      {0, {2, 0}, "\n[history] 2 turn(s) never reached the history index (mnemor) (2 refused by it)" + tail},
      {1, {1, 4}, "\n[history] 6 turn(s) never reached the history index (mnemor) (1 not delivered, 1 refused by it, "
                  "4 dropped unsent)" + tail},
      // A record a stopped daemon took without answering may be stored: it
      // is not counted as one that never reached the index.
      {{1, 1}, {}, "\n[history] 1" + unanswered},
      {{3, 1}, {0, 1}, "\n[history] 3 turn(s) never reached the history index (mnemor) (2 not delivered, 1 dropped "
                       "unsent)" + tail + "\n[history] 1" + unanswered},
  };
  for (const auto& c : cases) EXPECT_EQ(UnindexedAtExitNote(c.kept, c.lost), c.want) << c.want;
  // A one-shot run keeps no session file: the note must not promise one.
  EXPECT_EQ(UnindexedAtExitNote(1, {}, /*session_file=*/false),
            "\n[history] 1 turn(s) never reached the history index (mnemor); search_sessions will not find them, "
            "and a one-shot run keeps no session file\n");
}

TEST(SerialQueue, BoundedRunsInOrderAndCloseCancelsTheRest) {
  SerialQueue q(2);
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  ASSERT_TRUE(q.Submit([&](const kit::Context& ctx) {
    started = true;
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(1);
  }));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(q.Submit([&](const kit::Context&) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(2);
  }));
  EXPECT_TRUE(q.Submit([&](const kit::Context&) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(3);
  }));
  EXPECT_FALSE(q.Submit([](const kit::Context&) {})) << "a full queue refuses work";
  // The first job never finishes on its own: Close must still return, after
  // cancelling it, with every queued job run (with its context ended).
  q.Close(50ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_FALSE(q.Submit([](const kit::Context&) {})) << "a closed queue refuses work";
}

TEST(SerialQueue, AWorkerThatCannotStartRefusesTheJobAndTheNextOneTriesAgain) {
  std::atomic<int> refusals{1};
  SerialQueue q(4, [&](std::function<void()> body) -> errs::Result<std::thread> {
    if (refusals.fetch_sub(1) > 0) return errs::Fail("out of threads");
    return kit::TaskGroup::StartThread(std::move(body));
  });
  std::atomic<int> ran{0};
  EXPECT_FALSE(q.Submit([&](const kit::Context&) { ++ran; })) << "a job nobody can run is refused, not kept";
  EXPECT_EQ(q.Pending(), 0u);
  ASSERT_TRUE(q.Submit([&](const kit::Context&) { ++ran; }));
  q.Close(10s);
  EXPECT_EQ(ran.load(), 1);
}

// ---- The agent ----

// Answers by the request's system text: the keyword question, the skill
// selector and the main conversation each get their own script.
class RoutedClient final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    std::string answer = "done";
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
      if (req.system == kKeywordSystem) {
        answer = keywords;
      } else if (req.system == kSkillPredictSystem) {
        answer = skills;
        ++predictions;
      } else if (!main.empty()) {
        answer = main.front();
        main.pop_front();
      }
    }
    return llm::Stream::Start(ctx, [answer](const kit::Context& sctx, llm::EventChannel& out) {
      // "CALL <tool> <json>" plays one tool call.
      if (answer.rfind("CALL ", 0) == 0) {
        const size_t sp = answer.find(' ', 5);
        for (auto& ev : Call("c1", answer.substr(5, sp - 5), answer.substr(sp + 1))) (void)out.Send(sctx, ev);
        (void)out.Send(sctx, Finish(llm::FinishReason::kToolCalls));
        return;
      }
      (void)out.Send(sctx, Ev(llm::StreamEventType::kTextDelta, answer));
      (void)out.Send(sctx, Finish(llm::FinishReason::kStop));
    });
  }
  std::string Name() const override { return "routed"; }
  std::string Type() const override { return "routed"; }

  std::vector<llm::ChatRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
  std::vector<llm::ChatRequest> MainRequests() {
    std::vector<llm::ChatRequest> out;
    for (auto& r : Requests()) {
      if (r.system != kKeywordSystem && r.system != kSkillPredictSystem) out.push_back(r);
    }
    return out;
  }

  std::mutex mu;
  std::deque<std::string> main;
  std::string keywords = "build, ,cache";
  std::string skills = "NONE";
  std::atomic<int> predictions{0};
  std::vector<llm::ChatRequest> requests;
};

std::shared_ptr<RoutedClient> g_routed;

std::string RequestText(const llm::ChatRequest& req) {
  std::string out = req.system;
  for (const auto& m : req.messages) {
    for (const auto& b : m.content) {
      out += b.text;
      if (b.tool_result) {
        for (const auto& c : b.tool_result->content) out += c.text;
      }
    }
  }
  return out;
}

class AfterTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      RegisterScripted("routed", [](const config::ProviderConfig&) -> std::shared_ptr<llm::Client> { return g_routed; });
      return true;
    }();
    (void)once;
    g_routed = client_ = std::make_shared<RoutedClient>();
    cfg_ = std::make_shared<config::Config>();
    config::ProviderConfig p;
    p.name = "main";
    p.type = "routed";
    cfg_->providers.push_back(p);
    cfg_->agent.default_provider = "main";
    cfg_->agent.default_model = "m1";
    tools_ = tools::NewRegistry();
    reg_ = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, cfg_->agent.default_provider));
  }

  std::shared_ptr<Agent> Make(Options o = {}) {
    o.config = cfg_;
    o.llm_reg = reg_;
    o.tool_reg = tools_;
    o.cwd = dir_.path().string();
    auto a = Agent::New(std::move(o));
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return *a;
  }

  Collected RunTurn(Agent& a, const std::string& text) {
    auto ch = a.Run(kit::Context::Background(), Input{text});
    EXPECT_TRUE(ch.has_value());
    if (!ch) return {};
    auto got = Collect(*ch);
    EXPECT_TRUE(got.closed);
    return got;
  }

  std::shared_ptr<sessionclient::Client> Connect(FakeDaemon& fake) {
    auto c = sessionclient::Connect(kit::Context::Background(), fake.url(), "topic", dir_.path().string());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::shared_ptr<sessionclient::Client>(std::move(*c)) : nullptr;
  }

  std::shared_ptr<skills::Catalog> Catalog() {
    auto cat = std::make_shared<skills::Catalog>();
    cat->AddOrReplace(Mk("always-rule", "ALWAYS BODY", "always", "", true));
    cat->AddOrReplace(Mk("git-commit", "GIT BODY", "commits", "git"));
    cat->AddOrReplace(Mk("write-tests", "TEST BODY", "tests", "code"));
    return cat;
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tools::Registry> tools_;
  std::shared_ptr<const llm::Registry> reg_;
  std::shared_ptr<RoutedClient> client_;
};

TEST_F(AfterTurnTest, SkillsReachThePromptAndPredictionActivatesThemForTheNextTurn) {
  client_->skills = "write-tests, unknown";
  auto cat = Catalog();
  Options o;
  o.skills = cat;
  auto a = Make(o);
  RunTurn(*a, "add a test for the parser");
  ASSERT_TRUE(Eventually([&] { return cat->Activated().size() == 1; })) << "the prediction never landed";
  EXPECT_EQ(cat->Activated()[0].name, "write-tests");

  RunTurn(*a, "go on");
  auto reqs = client_->MainRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string first = RequestText(reqs[0]);
  EXPECT_NE(first.find("ALWAYS BODY"), std::string::npos) << "always-on skills are in every prompt";
  EXPECT_NE(first.find("- git-commit [git] — commits"), std::string::npos);
  EXPECT_EQ(first.find("TEST BODY"), std::string::npos) << "nothing was activated for the first turn";
  EXPECT_NE(RequestText(reqs[1]).find("TEST BODY"), std::string::npos) << "the predicted skill is shown in full";

  // The selector was told the user text, the reply and the indexed skills only.
  std::string question;
  for (auto& r : client_->Requests()) {
    if (r.system == kSkillPredictSystem && question.empty()) question = RequestText(r);
  }
  EXPECT_NE(question.find("用户：add a test for the parser\n助理：done"), std::string::npos) << question;
  EXPECT_NE(question.find("- write-tests: tests\n"), std::string::npos);
  EXPECT_EQ(question.find("always-rule"), std::string::npos);
}

// A large input is held by the history alone during the turn; what comes
// after the turn (the skill selector's question) reads it back from there,
// unchanged, after the turn's own tool steps. (The index record of such an
// input is larger than a history-daemon frame and is refused either way.)
TEST_F(AfterTurnTest, ALargeInputIsSentWholeAndTheSelectorSeesItsStart) {
  auto cat = Catalog();
  Options o;
  o.skills = cat;
  tools_->Register(std::make_shared<tools::builtin::SkillViewTool>());
  client_->main = {R"(CALL skill_view {"name":"git-commit"})", "read it"};
  std::string input = "汇总：";
  while (input.size() < (200 << 10)) input += "第 " + std::to_string(input.size()) + " 行 of the piped log\n";
  auto a = Make(o);
  RunTurn(*a, input);
  ASSERT_TRUE(Eventually([&] { return client_->predictions.load() == 1; }));
  a->Close(kit::Context::Background());
  auto reqs = client_->MainRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_NE(RequestText(r).find(input), std::string::npos) << "every step sends the input";
  std::string question;
  for (auto& r : client_->Requests()) {
    if (r.system == kSkillPredictSystem) question = RequestText(r);
  }
  EXPECT_NE(question.find("用户：" + ShortenChars(input, 600) + "\n助理：read it"), std::string::npos);
}

TEST_F(AfterTurnTest, SubAgentTurnsNeverChangeTheParentsSkills) {
  client_->skills = "git-commit";
  auto cat = Catalog();
  cat->Activate({"write-tests"});  // the parent's prediction for its next turn
  Options o;
  o.skills = cat;
  o.sub_agent_id = "sub-1";
  o.parent_session_id = "parent";
  tools_->Register(std::make_shared<tools::builtin::SkillViewTool>());
  client_->main = {R"(CALL skill_view {"name":"git-commit"})", "done exploring"};
  auto child = Make(o);
  RunTurn(*child, "explore the repo");
  EXPECT_NE(RequestText(client_->MainRequests().back()).find("GIT BODY"), std::string::npos)
      << "the child itself read the skill";
  child->Close(kit::Context::Background());  // no prediction left running
  ASSERT_EQ(cat->Activated().size(), 1u);
  EXPECT_EQ(cat->Activated()[0].name, "write-tests");
  EXPECT_EQ(client_->predictions, 0);
}

TEST_F(AfterTurnTest, OnlyAlwaysOnSkillsStartNoPrediction) {
  auto cat = std::make_shared<skills::Catalog>();
  cat->AddOrReplace(Mk("only", "B", "", "", true));
  Options o;
  o.skills = cat;
  auto a = Make(o);
  RunTurn(*a, "hi");
  a->Close(kit::Context::Background());
  EXPECT_EQ(client_->predictions, 0);
}

TEST_F(AfterTurnTest, TurnsAreIndexedWithKeywordsAndNumbersContinueAfterResume) {
  FakeDaemon fake;
  auto client = Connect(fake);
  ASSERT_TRUE(client);
  std::shared_ptr<session::Store> store = session::NewFileStore((dir_.path() / "sessions").string());
  Options o;
  o.session_client = client;
  o.sessions = store;
  o.session_id = "s1";
  auto a = Make(o);
  client_->main = {"first reply", "second reply"};
  RunTurn(*a, "how do I build");
  RunTurn(*a, "and cache it");
  // Each turn twice: its record at once, then the same record with its
  // keywords, which the daemon stores in its place.
  auto records_and_updates = [&](size_t n) {
    EXPECT_TRUE(fake.WaitFrames([n](const auto& f) {
      size_t got = 0;
      for (const auto& r : f) got += r.frame.type == "index";
      return got == n;
    }));
    std::vector<sessionproto::TurnRecord> records, updates;
    for (const auto& r : fake.FramesOf("index")) {
      (r.frame.turn->keywords.empty() ? records : updates).push_back(*r.frame.turn);
    }
    return std::pair{records, updates};
  };
  auto [records, updates] = records_and_updates(4);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(updates.size(), 2u);
  const auto& t0 = records[0];
  EXPECT_EQ(t0.session_id, "s1");
  EXPECT_EQ(t0.turn_idx, 0);
  EXPECT_EQ(t0.user_text, "how do I build");
  EXPECT_EQ(t0.reply_snip, "first reply");
  EXPECT_EQ(records[1].turn_idx, 1);
  for (size_t i = 0; i < 2; ++i) {
    sessionproto::TurnRecord plain = updates[i];
    EXPECT_EQ(plain.keywords, (std::vector<std::string>{"build", "cache"}));
    plain.keywords.clear();
    plain.turn_at = records[i].turn_at;
    EXPECT_EQ(plain, records[i]) << "an update is its record with keywords";
  }
  a->Close(kit::Context::Background());
  a.reset();

  // The same session resumed by a new agent: its next turn is number 2, not
  // 0, which would replace the first record in the daemon.
  auto resumed = Make(o);
  EXPECT_EQ(resumed->NextIndexedTurn(), 2);
  RunTurn(*resumed, "third");
  auto after = records_and_updates(6).first;
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].turn_idx, 2);
  resumed->Close(kit::Context::Background());
}

// A session's turn numbers count every turn it started: an undone turn's
// number stays used (the index holds that turn), so a resumed session sends
// the turn its file holds after the undo under that turn's own number, and
// numbers its next turn after all of them, instead of counting its file's
// inputs and taking numbers the index already gives to other turns.
TEST_F(AfterTurnTest, AResumedSessionSendsATurnPastAnUndoneOneUnderItsOwnNumber) {
  std::shared_ptr<session::Store> store = session::NewFileStore((dir_.path() / "sessions").string());
  Options o;
  o.sessions = store;
  o.session_id = "s1";
  {
    auto a = Make(o);
    client_->main = {"r0", "r1", "r2", "r3"};
    for (const char* text : {"q0", "q1", "q2"}) RunTurn(*a, text);
    ASSERT_TRUE(a->UndoLastTurn());
    RunTurn(*a, "q3");
    a->Close(kit::Context::Background());
  }
  FakeDaemon fake;
  auto client = Connect(fake);
  ASSERT_TRUE(client);
  // What the index got before the undo: the first three turns.
  for (int64_t i = 0; i < 3; ++i) {
    sessionproto::TurnRecord rec;
    rec.session_id = "s1";
    rec.turn_idx = i;
    rec.user_text = "q" + std::to_string(i);
    ASSERT_TRUE(client->IndexTurn(kit::Context::Background(), rec));
  }
  o.session_client = client;
  auto resumed = Make(o);
  EXPECT_EQ(resumed->NextIndexedTurn(), 4) << "four turns were started, one of them undone";
  client_->main = {"r4"};
  RunTurn(*resumed, "q4");
  ASSERT_TRUE(Eventually([&] { return resumed->PendingIndexJobs() == 0; }));
  resumed->Close(kit::Context::Background());
  std::vector<std::pair<int64_t, std::string>> records;
  for (const auto& r : fake.FramesOf("index")) {
    if (r.frame.turn->keywords.empty()) records.emplace_back(r.frame.turn->turn_idx, r.frame.turn->user_text);
  }
  EXPECT_EQ(records, (std::vector<std::pair<int64_t, std::string>>{{0, "q0"}, {1, "q1"}, {2, "q2"}, {3, "q3"}, {4, "q4"}}));
}

// A session whose file lost its last turns (their saves failed) numbers
// its new turns from what the file holds, numbers the history index gives
// to other turns: the daemon keeps those and names the next free number,
// under which the turn goes, and the turns after it follow on from there.
TEST_F(AfterTurnTest, ATurnWhoseNumberTheIndexHoldsGoesAfterItAndTheNextFollow) {
  FakeDaemon fake;
  // The daemon's rows of session s1: five turns the session file lost.
  std::mutex mu;
  std::map<int64_t, std::string> rows;
  for (int64_t i = 0; i < 5; ++i) rows[i] = "lost turn " + std::to_string(i);
  fake.SetScript([&](const sessionclient::testing::Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    std::lock_guard<std::mutex> lock(mu);
    sessionclient::testing::Frame a;
    a.id = f.id;
    auto it = rows.find(f.turn->turn_idx);
    if (it != rows.end() && it->second != f.turn->user_text) {
      a.type = "error";
      a.msg = "taken";
      a.code = "conflict";
      a.next_turn = rows.rbegin()->first + 1;
    } else {
      rows[f.turn->turn_idx] = f.turn->user_text;
      a.type = "indexed";
      a.ok = true;
    }
    return Reaction::Answer({a});
  });
  Options o;
  o.session_client = Connect(fake);
  o.session_id = "s1";
  auto a = Make(o);
  client_->main = {"r1", "r2"};
  RunTurn(*a, "first after resume");
  ASSERT_TRUE(Eventually([&] { return a->PendingIndexJobs() == 0; }));
  RunTurn(*a, "second after resume");
  ASSERT_TRUE(Eventually([&] { return a->PendingIndexJobs() == 0; }));
  a->Close(kit::Context::Background());
  std::vector<int64_t> sent;
  for (const auto& r : fake.FramesOf("index")) {
    if (r.frame.turn->keywords.empty()) sent.push_back(r.frame.turn->turn_idx);
  }
  EXPECT_EQ(sent, (std::vector<int64_t>{0, 5, 6})) << "the second turn follows the first's new number";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(rows[0], "lost turn 0") << "the lost turn's row stays";
  EXPECT_EQ(rows[5], "first after resume");
  EXPECT_EQ(rows[6], "second after resume");
  EXPECT_EQ(a->IndexLost().Total(), 0u);
}

// Indexing that keeps failing is told once (with the error and the turns
// kept), the kept turns follow once a daemon answers, and an agent rebuilt
// for the same session numbers on after them.
TEST_F(AfterTurnTest, IndexingThatKeepsFailingIsToldOnceAndItsTurnsFollowLater) {
  std::mutex mu;
  std::optional<std::string> daemon_url;  // none: no daemon can be found
  sessionclient::ClientOptions co;
  co.ping_interval = std::chrono::milliseconds(0);
  co.resend_wait = co.resend_max_wait = std::chrono::hours(1);
  co.locate = [&](const kit::Context&) -> errs::Result<sessionclient::Endpoint> {
    std::lock_guard<std::mutex> lock(mu);
    if (!daemon_url) return errs::Fail("mnemor unreachable: it said no");
    return sessionclient::Endpoint{*daemon_url, "", 0};
  };
  auto made = sessionclient::NewClient("topic", dir_.path().string(), co);
  ASSERT_TRUE(made);
  std::shared_ptr<sessionclient::Client> client(std::move(*made));
  Options o;
  o.session_client = client;
  o.session_id = "s1";
  auto a = Make(o);
  client_->main = {"r1", "r2", "r3", "r4"};
  std::vector<Collected> turns;
  for (const char* text : {"one", "two", "three"}) {
    turns.push_back(RunTurn(*a, text));
    ASSERT_TRUE(Eventually([&] { return a->PendingIndexJobs() == 0; }));
  }
  std::vector<Notice> told;
  for (const auto& t : turns) {
    for (const auto& e : t.events) {
      if (e.type == EventType::kNotice && e.notice.code == NoticeCode::kHistoryIndexFailing) told.push_back(e.notice);
    }
  }
  ASSERT_EQ(told.size(), 1u) << "told once, at the turn after the second failure";
  EXPECT_EQ(told[0].args, (std::vector<std::string>{"mnemor unreachable: it said no", "2", "0", "0"}));
  EXPECT_NE(NoticeText(told[0]).find("mnemor unreachable: it said no"), std::string::npos);
  EXPECT_EQ(client->Kept(), 3u);

  FakeDaemon fake;
  {
    std::lock_guard<std::mutex> lock(mu);
    daemon_url = fake.url();
  }
  RunTurn(*a, "four");
  ASSERT_TRUE(fake.WaitFrames([](const auto& f) {
    int n = 0;
    for (const auto& r : f) n += r.frame.type == "index";
    return n == 4;
  }));
  std::vector<int64_t> numbers;
  for (const auto& r : fake.FramesOf("index")) numbers.push_back(r.frame.turn->turn_idx);
  EXPECT_EQ(numbers, (std::vector<int64_t>{3, 0, 1, 2}));

  // A new agent under the same id that does not load the session (ACP
  // /new) goes on from there, and never back.
  Options fresh = o;
  fresh.skip_session_load = true;
  auto b = Make(fresh);
  EXPECT_EQ(b->NextIndexedTurn(), 0);
  b->ContinueIndexingAfter(*a);
  EXPECT_EQ(b->NextIndexedTurn(), 4);
  auto c = Make(fresh);
  b->ContinueIndexingAfter(*c);
  EXPECT_EQ(b->NextIndexedTurn(), 4) << "never back";
  Options other = fresh;
  other.session_id = "another-session";
  auto d = Make(other);
  d->ContinueIndexingAfter(*a);
  EXPECT_EQ(d->NextIndexedTurn(), 0) << "another session's numbers are its own";
  a->Close(kit::Context::Background());
  b->Close(kit::Context::Background());
  c->Close(kit::Context::Background());
  d->Close(kit::Context::Background());
}

// A resumed session whose file holds turns the history index lacks (the
// process ended before their records went out) sends them, oldest first,
// under their own numbers and before the next turn's record. The daemon is
// asked which numbers it holds; while it cannot say, it is asked again
// before the next record.
TEST_F(AfterTurnTest, AResumedSessionSendsTheTurnsItsFileHoldsAndTheIndexLacks) {
  std::shared_ptr<session::Store> store = session::NewFileStore((dir_.path() / "sessions").string());
  Options o;
  o.sessions = store;
  o.session_id = "s1";
  {
    // Four turns saved, none indexed: no client.
    auto a = Make(o);
    client_->main = {"r0", "r1", "r2", "r3"};
    for (const char* text : {"t0", "t1", "t2", "t3"}) RunTurn(*a, text);
    a->Close(kit::Context::Background());
  }

  FakeDaemon fake;
  std::atomic<int> asked{0};
  std::atomic<bool> can_say{false};
  fake.SetScript([&](const sessionclient::testing::Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "turns") return std::nullopt;
    ++asked;
    sessionclient::testing::Frame a;
    a.id = f.id;
    if (!can_say) {
      a.type = "error";
      a.msg = "busy";
      a.code = "unavailable";
      return Reaction::Answer({a});
    }
    a.type = "turns_held";
    a.session_id = f.session_id;
    a.held = {0, 2};
    return Reaction::Answer({a});
  });
  o.session_client = Connect(fake);
  auto resumed = Make(o);
  ASSERT_TRUE(Eventually([&] { return asked.load() == 1 && resumed->PendingIndexJobs() == 0; }));
  EXPECT_TRUE(fake.FramesOf("index").empty()) << "nothing is sent while the daemon cannot say what it holds";
  can_say = true;
  client_->main = {"r4"};
  RunTurn(*resumed, "t4");
  ASSERT_TRUE(Eventually([&] { return resumed->PendingIndexJobs() == 0; }));
  resumed->Close(kit::Context::Background());
  std::vector<std::pair<int64_t, std::string>> records;
  for (const auto& r : fake.FramesOf("index")) {
    if (r.frame.turn->keywords.empty()) records.emplace_back(r.frame.turn->turn_idx, r.frame.turn->user_text);
  }
  EXPECT_EQ(records, (std::vector<std::pair<int64_t, std::string>>{{1, "t1"}, {3, "t3"}, {4, "t4"}}));
  for (const auto& r : fake.FramesOf("index")) {
    if (r.frame.turn->turn_idx == 3) {
      EXPECT_EQ(r.frame.turn->reply_snip, "r3");
    }
  }
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(AfterTurnTest, FailedKeywordQuestionStillIndexesAndNoClientIndexesNothing) {
  cfg_->summary_model.provider = "absent-provider";
  cfg_->summary_model.model = "x";
  cfg_->summary_model.fallback_models = {};
  FakeDaemon fake;
  Options o;
  o.session_client = Connect(fake);
  auto a = Make(o);
  RunTurn(*a, "question");
  ASSERT_TRUE(fake.WaitFrames([](const auto& f) {
    for (const auto& r : f) {
      if (r.frame.type == "index") return true;
    }
    return false;
  }));
  const auto rec = *fake.FramesOf("index")[0].frame.turn;
  EXPECT_EQ(rec.user_text, "question");
  a->Close(kit::Context::Background());

  auto none = Make();
  RunTurn(*none, "q");
  none->Close(kit::Context::Background());
  // Numbers count the session's turns, indexed or not: resumed later with a
  // daemon, this turn goes to the index under its own number.
  EXPECT_EQ(none->NextIndexedTurn(), 1);
  EXPECT_EQ(none->PendingIndexJobs(), 0u);

  // A sub-agent shares its parent's client, but its turns are the parent's
  // tool calls: nothing of them reaches the history.
  Options sub = o;
  sub.sub_agent_id = "sub-1";
  sub.parent_session_id = "parent";
  auto child = Make(sub);
  RunTurn(*child, "password is hunter2, log in");
  child->Close(kit::Context::Background());
  EXPECT_EQ(child->PendingIndexJobs(), 0u);
  auto after = Make(o);
  RunTurn(*after, "after");
  ASSERT_TRUE(fake.WaitFrames([](const auto& f) {
    int n = 0;
    for (const auto& r : f) n += r.frame.type == "index";
    return n >= 2;
  }));
  after->Close(kit::Context::Background());
  for (const auto& f : fake.FramesOf("index")) EXPECT_EQ(f.frame.turn->user_text.find("hunter2"), std::string::npos);
}

// A one-shot run has no next turn and no session file: the summary model is
// asked nothing after the turn, which is still indexed (without keywords).
TEST_F(AfterTurnTest, SingleTurnSessionAsksNoSideQuestionsAndIsStillIndexed) {
  FakeDaemon fake;
  auto cat = Catalog();
  Options o;
  o.session_client = Connect(fake);
  o.skills = cat;
  o.single_turn = true;
  auto a = Make(o);
  RunTurn(*a, "how do I build");
  ASSERT_TRUE(fake.WaitFrames([](const auto& f) {
    for (const auto& r : f) {
      if (r.frame.type == "index") return true;
    }
    return false;
  }));
  a->Close(kit::Context::Background());
  const auto rec = *fake.FramesOf("index")[0].frame.turn;
  EXPECT_EQ(rec.user_text, "how do I build");
  EXPECT_EQ(rec.reply_snip, "done");
  EXPECT_TRUE(rec.keywords.empty());
  EXPECT_EQ(client_->Requests().size(), 1u) << "only the turn's own request";
  EXPECT_EQ(client_->predictions, 0);
}

TEST_F(AfterTurnTest, SilentDaemonNeverDelaysTheTurnAndCloseEndsTheQueuedWork) {
  FakeDaemon fake;
  fake.SetScript([](const sessionclient::testing::Frame& f, int) -> std::optional<Reaction> {
    if (f.type == "index") return Reaction::Silent();  // never answers
    return std::nullopt;
  });
  Options o;
  o.session_client = Connect(fake);
  auto a = Make(o);
  for (int i = 0; i < 3; ++i) {
    auto got = RunTurn(*a, "turn " + std::to_string(i));
    ASSERT_NE(got.Last(EventType::kTurnDone), nullptr);
  }
  // All three turns ended while the first record still waits for its answer.
  EXPECT_GE(a->PendingIndexJobs(), 1u);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 200ms);
  const auto start = kit::Clock::now();
  a->Close(ctx);
  EXPECT_LT(kit::Clock::now() - start, 15s) << "Close must not wait out the 30 s indexing limit";
  EXPECT_EQ(a->PendingIndexJobs(), 0u);
  cancel();
}

}  // namespace
}  // namespace pelmo::agent
