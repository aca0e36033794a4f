// The turn's stream, the prompt's content blocks and the gate's decisions,
// driven directly (events fed by hand, no model).
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"
#include "pkg/acp/permission.h"
#include "pkg/acp/prompt.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/event.h"
#include "pkg/textutil/base64.h"

namespace pelmo::acp {
namespace {

using namespace testing;

// Sets just the type and the text; the other fields keep the defaults of agent::Event.
agent::Event Text(std::string t) {
  agent::Event e;
  e.type = agent::EventType::kAssistantText;
  e.text = std::move(t);
  return e;
}
// With the default level and kind this is the main agent's own thinking. A level above 0 marks a
// sub-agent's, and kind is the name shown in its tag.
agent::Event Think(std::string t, int level = 0, std::string kind = {}) {
  agent::Event e;
  e.type = agent::EventType::kThinking;
  e.text = std::move(t);
  e.nest_level = level;
  e.sub_agent_kind = std::move(kind);
  return e;
}
// The event that normally ends a turn; the stream's stop reason is derived from the finish reason
// it carries.
agent::Event Done(agent::FinishReason r) {
  agent::Event e;
  e.type = agent::EventType::kTurnDone;
  e.finish_reason = r;
  return e;
}
// An error event does not end the turn by itself, so scripts usually follow it with Done.
agent::Event Failed(std::string msg) {
  agent::Event e;
  e.type = agent::EventType::kError;
  e.err = errs::Error::Plain(std::move(msg));
  return e;
}

// Gives each test its own server and session. Run plays a script of events through a TurnStreamer,
// and Chunks then reads back what the client received, so the assertions are about updates that
// crossed the wire, not about the streamer's internals.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sid_ = h_.NewSession();
    // The session's start-up updates (a summary and its usage) come first.
    ASSERT_TRUE(testkit::Eventually([&] { return !h_.client().UpdatesOfKind(sid_, "usage_update").empty(); }));
    // The streamer takes this agent, and tests change its display switches through the same
    // pointer before they call Run.
    agent_ = h_.server().core().FindSession(sid_)->RuntimeSnapshot().agent;
    ASSERT_NE(agent_, nullptr);
  }

  // Feeds the events (with pauses where given) and runs the stream to its
  // end; gives the stop reason.
  std::string Run(const std::vector<std::pair<agent::Event, std::chrono::milliseconds>>& script,
                  std::chrono::milliseconds flush = 150ms) {
    // Start-up has already produced a usage update, so waiting for one to exist would pass at
    // once. The wait at the end needs a count higher than this one.
    const size_t usages_before = h_.client().UpdatesOfKind(sid_, "usage_update").size();
    auto ch = kit::MakeChannel<agent::Event>(64);
    // Events are sent from a second thread so that the pauses pass while the streamer is reading;
    // that is what lets its flush timer fire between two events.
    std::thread feeder([&] {
      for (const auto& [ev, pause] : script) {
        // The pause comes before its own event: {Text("later"), 2000ms} waits two seconds and then
        // sends.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        (void)ch->Send(kit::Context::Background(), ev);
      }
      // Closing the channel is what lets Run return for scripts that hold no turn_done event.
      ch->Close();
    });
    TurnStreamer st(h_.server().core(), sid_, agent_, flush);
    std::string reason = st.Run(*ch);
    // The feeder holds references to script and ch, so it must finish before this function
    // returns. Destroying a thread that is still joinable would also terminate the program.
    feeder.join();
    // Everything sent is on the wire once the stream returns; let the reader catch up.
    testkit::Eventually([&] { return h_.client().UpdatesOfKind(sid_, "usage_update").size() > usages_before; });
    return reason;
  }

  // Returns the texts in the order of the client's updates, one element per update, so tests can
  // check where the streamer cut as well as what it sent.
  std::vector<std::string> Chunks(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& u : h_.client().UpdatesOfKind(sid_, kind)) {
      // Searching backwards from position 0 can only match at the start, so the check below is a
      // prefix test and keeps answers that merely contain the phrase.
      std::string text = u["content"]["text"];
      // The start-up summary a session shows first is not part of a turn.
      if (text.rfind("🔧 **当前会话配置**", 0) == 0) continue;
      out.push_back(text);
    }
    return out;
  }

  // Declared first and therefore destroyed last: the agent pointer is released while the server it
  // came from still exists.
  ServerHarness h_;
  std::string sid_;
  std::shared_ptr<agent::Agent> agent_;
};

TEST_F(StreamTest, TextIsCoalescedUntil256BytesOrTheTimer) {
  std::vector<std::pair<agent::Event, std::chrono::milliseconds>> script;
  // Eight pieces make 240 bytes, still under 256; the ninth brings the buffer to 270, which goes
  // out whole instead of being cut at the limit. The tenth is left over and is sent as 30 bytes
  // when the channel closes, without a Done event.
  for (int i = 0; i < 10; ++i) script.push_back({Text(std::string(30, static_cast<char>('a' + i))), 0ms});
  // A long flush interval: only the size rule and the end can send.
  Run(script, 10s);
  auto chunks = Chunks("agent_message_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 270u);
  EXPECT_EQ(chunks[1].size(), 30u);
}

// The 50 ms timer has two seconds in which to fire before the second piece. Without it both pieces
// would arrive as the single chunk "0123456789later".
TEST_F(StreamTest, TimerSendsASmallPieceBeforeTheTurnEnds) {
  // The second piece comes long after the first: the timer must have sent
  // the first on its own.
  Run({{Text("0123456789"), 0ms}, {Text("later"), 2000ms}, {Done(agent::FinishReason::kStop), 0ms}}, 50ms);
  auto chunks = Chunks("agent_message_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "0123456789");
  EXPECT_EQ(chunks[1], "later");
}

TEST_F(StreamTest, OneStopReasonForReplyAndClosingUsage) {
  struct Case {
    const char* name;
    std::vector<agent::Event> events;
    const char* reason;
  };
  // The expected reason is checked twice, in what Run returns and in the closing usage update. A
  // finish by kError is reported as end_turn, as the error itself is shown in the conversation.
  std::vector<Case> cases = {
      {"stop", {Text("x"), Done(agent::FinishReason::kStop)}, "end_turn"},
      {"length", {Done(agent::FinishReason::kLength)}, "max_tokens"},
      {"loop_limit", {Done(agent::FinishReason::kLoopLimit)}, "max_turn_requests"},
      {"canceled", {Text("stopped"), Done(agent::FinishReason::kCanceled)}, "cancelled"},
      {"error_then_done", {Failed("boom"), Done(agent::FinishReason::kError)}, "end_turn"},
      // An error after the closing usage does not contradict it.
      {"late_error", {Done(agent::FinishReason::kLength), Failed("late")}, "max_tokens"},
      // A channel closed without turn_done still closes the turn once.
      {"no_turn_done", {Text("half")}, "end_turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps the count of closing updates at exactly one; on the fixture's
    // shared session the earlier cases would add theirs.
    ServerHarness h;
    std::string sid = h.NewSession();
    auto a = h.server().core().FindSession(sid)->RuntimeSnapshot().agent;
    auto ch = kit::MakeChannel<agent::Event>(64);
    // No feeder thread is needed: a case has at most two events and the channel holds 64, so
    // everything is queued and the channel closed before the streamer starts.
    for (const auto& ev : c.events) ASSERT_TRUE(ch->TrySend(ev));
    ch->Close();
    TurnStreamer st(h.server().core(), sid, a, 150ms);
    EXPECT_EQ(st.Run(*ch), c.reason);
    std::vector<json> closing;
    ASSERT_TRUE(testkit::Eventually([&] {
      // Eventually may run this check several times, and each run reads the whole list again.
      // Without the clear, one closing update would be counted repeatedly.
      closing.clear();
      for (const auto& u : h.client().UpdatesOfKind(sid, "usage_update")) {
        // Start-up also sends a usage update, but without a stopReason; that key tells a turn's
        // closing update from it.
        if (u.contains("stopReason")) closing.push_back(u);
      }
      return !closing.empty();
    }));
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0]["stopReason"], c.reason);
  }
}

TEST_F(StreamTest, ErrorsShowAsAgentMessages) {
  Run({{Failed("provider exploded"), 0ms}, {Done(agent::FinishReason::kError), 0ms}});
  std::string all;
  // The pieces are joined first because the test cares about the text, not about where the
  // streamer cut it.
  for (const auto& c : Chunks("agent_message_chunk")) all += c;
  EXPECT_NE(all.find("provider exploded"), std::string::npos);
  // The client must never see an update of a kind called "error"; the failure travels as ordinary
  // agent text.
  for (const auto& u : h_.client().Updates(sid_)) EXPECT_NE(u["sessionUpdate"], "error");
}

TEST_F(StreamTest, NoticesJoinTheAnswerChunksAsTheirText) {
  agent::Event fallback;
  fallback.type = agent::EventType::kNotice;
  // The three arguments fill the notice in order: the model that failed, the reason and the model
  // tried next, as the expected text below shows.
  fallback.notice = {agent::NoticeCode::kModelFallback, {"p/a", "status=503", "q/b"}};
  agent::Event canceled;
  canceled.type = agent::EventType::kNotice;
  canceled.notice = {agent::NoticeCode::kCanceled, {}};
  Run({{fallback, 0ms}, {Text("half"), 0ms}, {canceled, 0ms}, {Done(agent::FinishReason::kCanceled), 0ms}}, 10s);
  std::string all;
  for (const auto& c : Chunks("agent_message_chunk")) all += c;
  // The notices share the answer's stream in event order, separated from "half" by blank lines.
  // With a 10 s flush interval the timer plays no part in the result.
  EXPECT_EQ(all, "[模型切换：p/a 调用失败（status=503）→ 改用 q/b 重试]\n\nhalf\n\n_[已停止回复 — 用户手工取消，可以继续提问或换个方向]_");
}

TEST_F(StreamTest, FailedSavesAreToldAfterTheAnswerOrAtOnceOutsideTurns) {
  auto s = h_.server().core().FindSession(sid_);
  // The hook is bound to this session and is called by hand here, in place of a real failed save.
  auto hook = h_.server().core().SaveFailureNoticeFor(s);
  const agent::SaveFailure failure{sid_, "/state/projects/p/x.jsonl", "write: No space left on device"};
  // Built from the same failure the hook receives, so the test checks order and framing without
  // fixing the wording of SaveFailureText.
  const std::string told = "\n[error] " + agent::SaveFailureText(failure) + "\n";

  // The turn saves (and fails) while its answer is still buffered: the
  // notice waits for the answer and comes before the turn's closing update.
  auto ch = kit::MakeChannel<agent::Event>(8);
  // Run leaves out the last argument; here the session is passed so that the notice can be ordered
  // against its turn. The long flush interval keeps the answer buffered until the turn ends.
  TurnStreamer st(h_.server().core(), sid_, agent_, 10s, s);
  ASSERT_TRUE(ch->TrySend(Text("the answer")));
  // Called after the streamer is built but before it runs. The notice must still come out behind
  // "the answer", although that text has not been read from the channel yet.
  hook(failure);
  ASSERT_TRUE(ch->TrySend(Done(agent::FinishReason::kStop)));
  ch->Close();
  st.Run(*ch);
  std::vector<std::string> order;
  ASSERT_TRUE(testkit::Eventually([&] {
    order.clear();
    for (const auto& u : h_.client().Updates(sid_)) {
      if (u["sessionUpdate"] == "agent_message_chunk") order.push_back(u["content"]["text"]);
      if (u["sessionUpdate"] == "usage_update" && u.contains("stopReason")) order.push_back("(closing usage)");
    }
    // The closing usage is the last thing the turn sends, so once it is at the end of the list the
    // chunks before it have arrived.
    return !order.empty() && order.back() == "(closing usage)";
  }));
  ASSERT_GE(order.size(), 3u);
  // Only the last three entries are compared, because the start-up summary is also an agent
  // message and stands before them.
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"the answer", told, "(closing usage)"}));

  // With no turn streaming, at once.
  hook(failure);
  EXPECT_TRUE(testkit::Eventually([&] { return Chunks("agent_message_chunk").back() == told; }));
}

TEST_F(StreamTest, SubAgentThinkingIsTaggedOncePerRun) {
  // The 300 bytes exceed the size limit, so the tagged text goes out as a chunk of its own and
  // "more" has to start another. That second chunk shows that the tag belongs to the start of the
  // run and not to each chunk.
  Run({{Think("plan "), 0ms},
       {Think(std::string(300, 'x'), 1, "explore"), 0ms},
       {Think("more", 1, "explore"), 0ms},
       {Text("answer"), 0ms},
       {Done(agent::FinishReason::kStop), 0ms}});
  auto thoughts = Chunks("agent_thought_chunk");
  ASSERT_EQ(thoughts.size(), 3u);
  // The main agent's thought stays a separate chunk even though it is short: text from two sources
  // is not merged.
  EXPECT_EQ(thoughts[0], "plan ");
  EXPECT_EQ(thoughts[1], "\n↳ [explore 思考] " + std::string(300, 'x'));
  EXPECT_EQ(thoughts[2], "more");
}

TEST_F(StreamTest, HiddenThinkingAndToolsSendNothing) {
  // The switches are set before the streamer is created, so the whole turn runs with them off.
  agent_->SetShowThink(false);
  agent_->SetShowTools(false);
  agent::Event start;
  start.type = agent::EventType::kToolStart;
  start.tool_id = "t1";
  start.tool_name = "todo_write";
  start.tool_args = R"({"items":[]})";
  // The result copies the start event, so both carry the same id and the pair looks like one
  // complete call.
  agent::Event result = start;
  result.type = agent::EventType::kToolResult;
  Run({{Think("secret"), 0ms}, {start, 0ms}, {result, 0ms}, {Done(agent::FinishReason::kStop), 0ms}});
  for (const auto& u : h_.client().Updates(sid_)) {
    std::string k = u["sessionUpdate"];
    EXPECT_TRUE(k != "agent_thought_chunk" && k != "tool_call" && k != "tool_call_update" && k != "plan") << k;
  }
}

TEST(ACPHelpers, TitlesTagsAndRawInput) {
  EXPECT_EQ(DecorateToolTitle("grep", 0, "x"), "grep");
  // One arrow is drawn per nesting level, and an empty kind is shown as "sub". Level 0 leaves the
  // title unchanged.
  EXPECT_EQ(DecorateToolTitle("grep", 1, ""), "↳ grep [sub]");
  EXPECT_EQ(DecorateToolTitle("grep", 2, "explore"), "↳↳ grep [explore]");
  EXPECT_EQ(SubAgentThinkTag(0, "k"), "");
  EXPECT_EQ(SubAgentThinkTag(2, ""), "\n↳↳ [sub 思考] ");
  EXPECT_EQ(RawInputValue(""), json::object());
  EXPECT_EQ(RawInputValue(R"({"a":1})"), json({{"a", 1}}));
  // Broken JSON is kept as a plain string, while empty input becomes an empty object, so a client
  // gets a value in both cases.
  EXPECT_EQ(RawInputValue("{oops"), json("{oops"));
  EXPECT_TRUE(IsInterruptingSlash("/stop", ""));
  // Case and extra blanks do not matter, so " CLEAR   all " counts as "clear all". The next line
  // shows that "clear" without "all" does not interrupt.
  EXPECT_TRUE(IsInterruptingSlash("/schedule", " CLEAR   all "));
  EXPECT_FALSE(IsInterruptingSlash("/schedule", "clear"));
  EXPECT_FALSE(IsInterruptingSlash("/help", ""));
}

TEST(ACPPrompt, ContentBlocksBecomeOneText) {
  // The bytes open with the PNG signature, but the rest is no real image; the test needs only
  // content it can compare after the round trip through base64.
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  json blocks = json::array({
      {{"type", "text"}, {"text", "look at "}},
      {{"type", "text"}, {"text", "this"}},
      {{"type", "image"}, {"mimeType", "IMAGE/PNG"}, {"data", textutil::EncodeBase64(png)}},
      {{"type", "image"}, {"mimeType", "image/bmp"}, {"data", "AAAA"}},
      {{"type", "image"}, {"mimeType", "image/png"}, {"data", ""}},
      {{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}},
      {{"type", "resource_link"}, {"uri", "file:///tmp/a.txt"}, {"name", "a.txt"}},
  });
  // Of the three image blocks just the first can be saved. The other two, an unsupported type and
  // empty data, leave their reason in the text, so one bad block does not fail the prompt.
  PromptInput in = ExtractPromptInput(kit::Context::Background(), blocks);
  ASSERT_EQ(in.image_paths.size(), 1u);
  const std::string path = in.image_paths[0];
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("pelmo-img-", 0), 0u);
  EXPECT_EQ(std::filesystem::path(path).extension(), ".png");
  EXPECT_EQ(testkit::ReadFile(path), png);
  // Mode 0600 lets only the owner read and write the saved picture.
  EXPECT_EQ(testkit::FileMode(path), 0600);
  // The two text blocks are joined as they are, while each bracketed part is set off by a space.
  // The audio block leaves no trace in the text, and the link is reduced to its uri.
  EXPECT_EQ(in.text, "look at this [" + path + "]" +
                         " [image: unsupported image mime \"image/bmp\" (allowed: png, jpeg, gif, webp)]" +
                         " [image: image block has empty data] [file:///tmp/a.txt]");
  // The picture is left on disk for whoever uses the prompt, so the test has to remove it.
  std::filesystem::remove(path);
  auto bad = SaveImageBlock("image/png", "!!!not base64");
  // This must stop the test when it fails, because the next line reads the error and a successful
  // result has none.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("decode base64: ", 0), 0u) << bad.error().Text();
}

// ---- The gate's decisions ----

struct GateCase {
  // Also used as the test's name by the generator at the end of the table, so it must be unique
  // and hold only letters, digits and underscores.
  const char* name;
  std::string mode;  // "" or "bypass"
  std::string tool;
  tools::Safety safety;
  // Passed on as raw text, so a row can also hold something that is not JSON.
  std::string input;
  const char* asks;  // the permission title, or nullptr when the call runs without asking
  // The files the call changes through links out of the working directory,
  // as the agent found them, and the titles allowed for the session before.
  std::vector<tools::LinkedTarget> linked = {};
  // Both lists have defaults, so rows about neither links nor grants can stop after asks.
  std::vector<std::string> granted = {};
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, AsksOnlyWhereItMust) {
  const auto& c = GetParam();
  ServerHarness h;
  std::string sid = h.NewSession();
  auto s = h.server().core().FindSession(sid);
  if (!c.mode.empty()) s->SetPermMode(c.mode);
  // Grants come after the mode, because setting the mode forgets the grants made before it.
  for (const auto& title : c.granted) s->PermGrantSessionAllow(title);
  errs::Status st;
  // GateDecision waits for the client's answer when it asks, so it runs on its own thread while
  // this one plays the client. st is read only after the join, which keeps the two threads from
  // touching it together.
  std::thread gate([&] {
    st = GateDecision(h.server().core(), tools::WithLinkedTargets(kit::Context::Background(), c.linked), *s, c.tool,
                      "", c.safety, c.input);
  });
  if (c.asks != nullptr) {
    json req = h.client().ServerRequest("session/request_permission");
    EXPECT_EQ(req["params"]["toolCall"]["title"], c.asks);
    std::string id = req["params"]["toolCall"]["toolCallId"];
    EXPECT_EQ(id.size(), 16u);
    // The generated id is the same in the announcement.
    auto calls = h.client().UpdatesOfKind(sid, "tool_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["toolCallId"], id);
    EXPECT_EQ(calls[0]["status"], "pending");
    // Rejecting gives an outcome that cannot be confused with a call that was let through: the
    // gate must return an error, and its text must name the question.
    h.client().Answer(req, {{"outcome", {{"outcome", "selected"}, {"optionId", "reject_once"}}}});
    gate.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find(c.asks), std::string::npos);
  } else {
    gate.join();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    // The decision is finished after the join, so its messages can be searched for a request.
    // Replies have no method, hence the empty default.
    for (const auto& m : h.client().Lines()) EXPECT_NE(m.value("method", ""), "session/request_permission");
  }
}

// Compare rows in pairs to see the rules: the mode bypass silences the plain write_file question,
// but not a destructive command or a write through a link. Grants match the full title, so one for
// "write_file" does not cover the title with the link, nor the other way round.
INSTANTIATE_TEST_SUITE_P(
    Decisions, GateTest,
    ::testing::Values(
        GateCase{"read_only", "", "read_file", tools::Safety::kReadOnly, "{}", nullptr},
        GateCase{"bookkeeping", "", "todo_write", tools::Safety::kMutating, "{}", nullptr},
        GateCase{"mutating_default", "", "write_file", tools::Safety::kMutating, "{}", "write_file"},
        GateCase{"mutating_bypass", "bypass", "write_file", tools::Safety::kMutating, "{}", nullptr},
        GateCase{"bash_plain_bypass", "bypass", "bash", tools::Safety::kMutating, R"({"command":"ls -la"})", nullptr},
        GateCase{"bash_destructive_bypass", "bypass", "bash", tools::Safety::kMutating,
                 R"({"command":"git push --force origin main"})", "bash \u26a0 git push --force / -f"},
        GateCase{"bash_not_json_default", "", "bash", tools::Safety::kMutating, "not json", "bash"},
        GateCase{"bash_not_json_bypass", "bypass", "bash", tools::Safety::kMutating, "not json", nullptr},
        // Starting or killing a background job acts on the machine: asked.
        GateCase{"bg_start_default", "", "bash_background_start", tools::Safety::kBackground,
                 R"({"command":"touch started"})", "bash_background_start"},
        GateCase{"bg_kill_default", "", "bash_background_kill", tools::Safety::kMutating, R"({"task_id":"t1"})",
                 "bash_background_kill"},
        GateCase{"bg_start_plain_bypass", "bypass", "bash_background_start", tools::Safety::kBackground,
                 R"({"command":"sleep 60"})", nullptr},
        GateCase{"bg_start_destructive_bypass", "bypass", "bash_background_start", tools::Safety::kBackground,
                 R"({"command":"rm -rf ~"})", "bash_background_start \u26a0 rm -rf <catastrophic-target>"},
        // What changes only pelmo's own records runs without asking.
        GateCase{"bg_ack", "", "bash_background_ack", tools::Safety::kMutating, R"({"task_id":"t1"})", nullptr},
        GateCase{"schedule_wakeup", "", "schedule_wakeup", tools::Safety::kBackground, "{}", nullptr},
        GateCase{"schedule_cancel", "", "schedule_cancel", tools::Safety::kBackground, "{}", nullptr},
        GateCase{"exit_plan_mode", "", "exit_plan_mode", tools::Safety::kMutating, "{}", nullptr},
        // A grant covers what its question named, and a write through a
        // link out of the project is asked every time, in every mode.
        GateCase{"granted_tool", "", "write_file", tools::Safety::kMutating, "{}", nullptr, {}, {"write_file"}},
        GateCase{"linked_after_tool_grant", "", "write_file", tools::Safety::kMutating, "{}",
                 "write_file \u26a0 n.md \u2192 /elsewhere/victim", {{"n.md", "/elsewhere/victim"}}, {"write_file"}},
        GateCase{"linked_after_its_own_grant", "", "write_file", tools::Safety::kMutating, "{}",
                 "write_file \u26a0 n.md \u2192 /elsewhere/victim", {{"n.md", "/elsewhere/victim"}},
                 {"write_file \u26a0 n.md \u2192 /elsewhere/victim"}},
        GateCase{"linked_bypass", "bypass", "edit_file", tools::Safety::kMutating, "{}",
                 "edit_file \u26a0 n.md \u2192 /elsewhere/victim", {{"n.md", "/elsewhere/victim"}}},
        GateCase{"tool_after_linked_grant", "", "write_file", tools::Safety::kMutating, "{}", "write_file", {},
                 {"write_file \u26a0 n.md \u2192 /elsewhere/victim"}}),
    [](const ::testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

TEST(ACPGate, SettingTheModeForgetsSessionGrants) {
  Session s("s", "/");
  s.PermGrantSessionAllow("write_file");
  EXPECT_TRUE(s.PermAllowsTool("write_file"));
  // A new session is already in "default", as the last line shows, so this sets the mode to the
  // value it had. The grant is forgotten even so; a change of value is not required.
  s.SetPermMode("default");
  EXPECT_FALSE(s.PermAllowsTool("write_file"));
  EXPECT_EQ(s.PermMode(), "default");
  EXPECT_EQ(Session("t", "/").PermMode(), "default");
}

}  // namespace
}  // namespace pelmo::acp
