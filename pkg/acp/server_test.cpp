/*
 * Drives a running server through its JSON-RPC connection and checks what a client can observe:
 * replies, session updates, permission questions and the files left in the project directory. A
 * typical test builds a ServerHarness, queues scripted model replies on h.vendor(), sends requests
 * through h.client() and then reads the recorded messages. Replies must be queued before the
 * prompt that uses them, and they are used in the order pushed, one for each model request; a turn
 * with a tool call therefore needs a second reply for the model's next step. Where the protocol
 * shows too little, tests look into the live sessions through h.server().core().
 */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"
#include "pkg/testkit/peers.h"
#include "pkg/agent/agent.h"
#include "pkg/tools/registry.h"

namespace pelmo::acp {
namespace {

using namespace testing;

// The texts of a session's agent message chunks, joined.
// The answer text of a session, without the start-up summary a session
// shows first.
std::string MessageText(const Client& c, const std::string& sid) {
  std::string out;
  for (const auto& u : c.UpdatesOfKind(sid, "agent_message_chunk")) {
    std::string text = u["content"].value("text", "");
    // rfind with position 0 matches only at the very start, so an answer that mentions this
    // heading further on is kept. The whole chunk is dropped, which relies on the summary never
    // sharing a chunk with answer text.
    if (text.rfind("🔧 **当前会话配置**", 0) == 0) continue;
    // Joining the chunks makes the result independent of where the server's coalescing happened to
    // cut the text.
    out += text;
  }
  return out;
}

// The statuses one tool call went through, in the order the client saw them.
std::vector<std::string> StatusTrail(const Client& c, const std::string& sid, const std::string& call_id) {
  std::vector<std::string> out;
  for (const auto& u : c.Updates(sid)) {
    std::string kind = u.value("sessionUpdate", "");
    // The first status comes with tool_call and later ones with tool_call_update, so both kinds
    // are read. Updates without a status add nothing to the trail, and a repeated status is kept
    // as a second entry.
    if ((kind == "tool_call" || kind == "tool_call_update") && u.value("toolCallId", "") == call_id &&
        u.contains("status")) {
      // u is const, and operator[] on a const json object requires the key to exist, so the
      // contains check above has to come first.
      out.push_back(u["status"]);
    }
  }
  return out;
}

// The closing update of each tool call.
std::vector<json> Finished(const Client& c, const std::string& sid) {
  std::vector<json> out;
  for (const auto& u : c.UpdatesOfKind(sid, "tool_call_update")) {
    std::string st = u.value("status", "");
    // Progress updates such as in_progress are left out. Nothing is merged by call id: a call that
    // was closed twice would appear twice, which is what lets callers check the count.
    if (st == "completed" || st == "failed") out.push_back(u);
  }
  return out;
}

// json::array fixes the outermost list as an array, while the inner list of string-keyed pairs
// becomes an object. PromptOf("x") is [{"type":"text","text":"x"}], a prompt of one text block.
json PromptOf(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

TEST(ACPServer, InitializeAnnouncesProtocolAndCapabilities) {
  ServerHarness h;
  // The null value stands for a request with empty parameters, so protocolVersion may be left out.
  // Both rounds use one connection, which also shows that initialize can be repeated.
  for (const json& params : {json{{"protocolVersion", 1}}, json()}) {
    auto id = params.is_null() ? h.client().Request("initialize", json::object()) : h.client().Request("initialize", params);
    json r = h.client().Response(id)["result"];
    EXPECT_EQ(r["protocolVersion"], 1);
    EXPECT_EQ(r["agentInfo"]["name"], "pelmo");
    EXPECT_EQ(r["agentInfo"]["version"], "1.2.3");
    EXPECT_EQ(r["agentCapabilities"]["loadSession"], true);
    EXPECT_EQ(r["agentCapabilities"]["promptCapabilities"]["image"], true);
    EXPECT_EQ(r["agentCapabilities"]["promptCapabilities"]["audio"], false);
    EXPECT_EQ(r["agentCapabilities"]["_meta"]["pelmo"]["widget"]["notificationMethod"], "_pelmo/widget");
  }
  auto id = h.client().Request("authenticate", {{"methodId", "x"}});
  EXPECT_TRUE(h.client().Response(id).contains("result"));
}

TEST(ACPServer, VersionDefaultsToDev) {
  // Two spaces and a tab are not an empty string, so "dev" appears only if the version is trimmed
  // before it is tested for emptiness.
  ServerHarness h([](config::Config&, ServerOptions& o) { o.agent_version = "  \t"; });
  auto id = h.client().Request("initialize", json::object());
  EXPECT_EQ(h.client().Response(id)["result"]["agentInfo"]["version"], "dev");
}

TEST(ACPServer, NewSessionGivesHexIdAndModes) {
  ServerHarness h;
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = h.client().Response(id)["result"];
  std::string sid = r.value("sessionId", "");
  ASSERT_EQ(sid.size(), 16u);
  // npos means no character outside the set was found: the id is 16 lower-case hex digits.
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r["modes"]["currentModeId"], "primary");
  ASSERT_EQ(r["modes"]["availableModes"].size(), 4u);
  EXPECT_EQ(r["modes"]["availableModes"][1]["id"], "primary-bypass");
  EXPECT_NE(h.NewSession(), sid);
  // Empty parameters use the server's directory.
  auto id2 = h.client().Request("session/new", json::object());
  std::string sid2 = h.client().Response(id2)["result"].value("sessionId", "");
  // The directory is read from the live session, because this test's reply checks cover only the
  // id and the modes.
  auto s = h.server().core().FindSession(sid2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cwd(), h.project().string());
}

// Every tool of a session resolves its paths from the session's directory:
// one that is relative, missing or not a directory is refused, by
// session/new and session/load alike, and no session is made.
TEST(ACPServer, SessionDirectoryMustBeAnExistingAbsoluteDirectory) {
  ServerHarness h;
  std::ofstream(h.project() / "plain.txt") << "x";
  struct Case {
    const char* name;
    std::string cwd;
    const char* want;
  };
  const Case cases[] = {
      {"relative", "work", "is not an absolute path"},
      {"dot", ".", "is not an absolute path"},
      {"missing", (h.project() / "no-such-dir").string(), "is not an existing directory"},
      {"a file", (h.project() / "plain.txt").string(), "is not an existing directory"},
  };
  // Counted before the refused requests, so that a session left behind by any of the eight
  // attempts (four directories, two methods) shows up in the comparison at the end.
  const size_t before = h.server().core().Sessions().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"session/new", "session/load"}) {
      SCOPED_TRACE(method);
      json params = {{"cwd", c.cwd}, {"mcpServers", json::array()}};
      // No session with this id was made here, yet the expected error is still the one about the
      // directory, so a bad cwd has to be reported ahead of an unknown id.
      if (std::string(method) == "session/load") params["sessionId"] = "0123456789abcdef";
      json r = h.client().Response(h.client().Request(method, params));
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"].value("code", 0), -32602);
      const std::string msg = r["error"].value("message", "");
      EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
      // dump() adds the quotes, and escapes where needed. For the "dot" case the message must
      // contain "." in quotes, which an ordinary full stop in the sentence would not satisfy.
      EXPECT_NE(msg.find(json(c.cwd).dump()), std::string::npos) << "names the directory: " << msg;
    }
  }
  EXPECT_EQ(h.server().core().Sessions().size(), before);
  EXPECT_EQ(h.NewSession().size(), 16u) << "the connection goes on";
}

// The seams later features use: extra reply members, and start-up updates
// that follow the reply.
TEST(ACPServer, NewSessionHooksDecorateTheReplyAndFollowIt) {
  ServerHarness h;
  Core& core = h.server().core();
  // Both hooks are in place before session/new is sent, since they must act on that very request:
  // this one changes the reply before it goes out, the next one runs for the follow-up.
  core.decorate_new_session = [](const std::shared_ptr<Session>&, json& reply) {
    reply["configOptions"] = json::array({{{"id", "mode"}}});
  };
  core.after_new_session = [&core](const std::shared_ptr<Session>& s) {
    core.SendUpdate(s->id(), {{"sessionUpdate", "available_commands_update"}, {"availableCommands", json::array()}});
  };
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = h.client().Response(id);
  EXPECT_EQ(r["result"]["configOptions"][0]["id"], "mode");
  std::string sid = r["result"]["sessionId"];
  // The start-up updates come after a pause (startup_updates_delay), so having the reply does not
  // yet mean that the update has arrived.
  ASSERT_TRUE(testkit::Eventually([&] { return !h.client().UpdatesOfKind(sid, "available_commands_update").empty(); }));
  auto lines = h.client().Lines();
  size_t reply_at = 0, update_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Requests made by the server also carry an id, numbered on its own side, so a message with a
    // method is not taken for the reply even if the numbers agree.
    if (lines[i].contains("id") && lines[i]["id"] == id && !lines[i].contains("method")) reply_at = i;
    // Keeps the position of the last session/update, so the comparison below says that an update
    // came after the reply.
    if (lines[i].value("method", "") == "session/update") update_at = i;
  }
  EXPECT_LT(reply_at, update_at);
}

TEST(ACPServer, ConfiguredDefaultModeIsReported) {
  ServerHarness h([](config::Config& c, ServerOptions&) { c.agent.default_mode = "worker"; });
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = h.client().Response(id)["result"];
  EXPECT_EQ(r["modes"]["currentModeId"], "worker");
  auto s = h.server().core().FindSession(r["sessionId"]);
  ASSERT_NE(s, nullptr);
  // The mode in the reply and the mode the agent really works in are separate values; this ties
  // them together.
  EXPECT_EQ(s->RuntimeSnapshot().agent->CurrentModelSelection().mode, "worker");
}

// A failed session/new is that request's error; the connection and the
// sessions already open go on.
TEST(ACPServer, FailedNewSessionLeavesConnectionAndOtherSessions) {
  // Written by the test while the server's side may read it in the builder, hence atomic. It is
  // declared before the harness because the builder holds a reference to it for as long as the
  // server lives.
  std::atomic<bool> fail{false};
  ServerHarness h([&](config::Config&, ServerOptions& o) {
    // o is only a reference parameter of this configuring lambda, so the build options are copied
    // into the builder, which runs later, while fail stays a reference so that the test can flip
    // it.
    o.build_bundle = [&fail, build = o.build](const config::Config& cfg, const std::string& cwd)
        -> errs::Result<std::unique_ptr<compose::DefaultBundle>> {
      if (fail) return errs::Fail("disk on fire");
      return compose::BuildDefault(cfg, cwd, build);
    };
  });
  std::string first = h.NewSession();
  h.vendor().Push(Speak("still here"));
  // Flipped only after the first session exists; from here on every bundle build fails.
  fail = true;
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = h.client().Response(id);
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32603);
  // The builder returned just "disk on fire", so the text in front of it is added by the server,
  // also for a builder that was passed in.
  EXPECT_NE(r["error"]["message"].get<std::string>().find("build default bundle: disk on fire"), std::string::npos);
  EXPECT_EQ(h.Prompt(first, "hi")["result"]["stopReason"], "end_turn");
  EXPECT_EQ(MessageText(h.client(), first), "still here");
  EXPECT_FALSE(h.client().Closed());
}

TEST(ACPServer, UnknownSessionIsAnErrorReplyNotTheEndOfTheConnection) {
  ServerHarness h;
  std::string sid = h.NewSession();
  auto id = h.client().Request("session/prompt", {{"sessionId", "feedfacefeedface"}, {"prompt", PromptOf("x")}});
  json r = h.client().Response(id);
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"]["code"], -32002);
  EXPECT_EQ(r["error"]["message"], "unknown session \"feedfacefeedface\" (call session/new or session/load first)");
  h.vendor().Push(Speak("ok"));
  EXPECT_EQ(h.Prompt(sid, "hello")["result"]["stopReason"], "end_turn");
  // Parameters that do not decode are answered too.
  auto bad = h.client().Request("session/prompt", json::array({1, 2}));
  // Parameters of the wrong shape give -32602, distinct from the -32002 of a well-formed request
  // that names an unknown session.
  EXPECT_EQ(h.client().Response(bad)["error"]["code"], -32602);
  EXPECT_FALSE(h.client().Closed());
}

TEST(ACPServer, OverlongLineIsRefusedAndServingGoesOn) {
  // The padding alone is 10000 bytes, so the line below is well over this limit, while an ordinary
  // initialize stays far under it.
  ServerHarness h([](config::Config&, ServerOptions& o) { o.max_line_bytes = 4096; });
  std::string big = json{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "initialize"},
                         {"params", {{"pad", std::string(10000, 'x')}}}}.dump();
  h.client().SendRaw(big + "\n");
  auto id = h.client().Request("initialize", json::object());
  // The long line was sent first on the same stream, so once this reply is here the server has
  // already got past it and the refusal can be looked up.
  json r = h.client().Response(id);
  EXPECT_EQ(r["result"]["protocolVersion"], 1);
  // The refusal has a null id: it answers a line that was too long, not a request whose id was
  // taken over.
  auto refused = h.client().Find([](const json& m) { return m.contains("error") && m["id"].is_null(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"]["code"], -32600);
  // Neither a result nor an error may carry 99, or the dropped request would have been answered
  // after all.
  EXPECT_FALSE(h.client().Find([](const json& m) { return m.contains("id") && m["id"] == 99; }).has_value());
}

// 64 << 20 is 67,108,864 bytes.
TEST(ACPServer, DefaultLineLimitIs64MiB) { EXPECT_EQ(ServerOptions{}.max_line_bytes, size_t{64} << 20); }

TEST(ACPServer, PromptStreamsTextAndClosesWithOneStopReason) {
  ServerHarness h;
  std::string sid = h.NewSession();
  std::string answer(600, 'a');
  answer += " and the end";
  // The last argument, 1234, is the token count the scripted model reports; it comes back as
  // "used" in the closing update below.
  h.vendor().Push(Speak(answer, {}, 1234));
  json r = h.Prompt(sid, "hello");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  EXPECT_EQ(r["result"]["_meta"]["pelmo"]["finishReason"], "stop");
  EXPECT_EQ(MessageText(h.client(), sid), answer);
  std::vector<json> closing;
  for (const auto& u : h.client().UpdatesOfKind(sid, "usage_update")) {
    // Other usage updates may arrive during the turn; only those with a stopReason close it, and
    // there must be exactly one.
    if (u.contains("stopReason")) closing.push_back(u);
  }
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["stopReason"], "end_turn");
  EXPECT_EQ(closing[0]["used"], 1234);
  EXPECT_GT(closing[0]["size"].get<int64_t>(), 0);
  // The user's text reached the model.
  ASSERT_GE(h.vendor().RequestCount(), 1u);
  EXPECT_NE(h.vendor().Requests().back().body.find("hello"), std::string::npos);
}

TEST(ACPServer, ToolCallsAreShownWithKindsStatusAndResult) {
  // In the bypass mode no permission question is sent, so the write call needs no answer from the
  // client.
  ServerHarness h([](config::Config& c, ServerOptions&) { c.agent.default_mode = "primary-bypass"; });
  std::string sid = h.NewSession();
  std::ofstream(h.project() / "notes.txt") << "line one\n";
  // One model reply carries both calls. The second one's arguments break off into plain text after
  // the comma, so they cannot be parsed as JSON.
  h.vendor().Push(Speak("", {{"call_r", "read_file", R"({"path":"notes.txt"})"},
                             {"call_bad", "write_file", R"({"path": "x.txt", broken)"}}));
  h.vendor().Push(Speak("done"));
  json r = h.Prompt(sid, "read it");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  auto starts = h.client().UpdatesOfKind(sid, "tool_call");
  auto ends = Finished(h.client(), sid);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(starts[0]["toolCallId"], "call_r");
  EXPECT_EQ(starts[0]["title"], "read_file");
  EXPECT_EQ(starts[0]["kind"], "read");
  EXPECT_EQ(starts[0]["status"], "pending");
  // The model sends its arguments as a string; valid ones reach the client as a parsed object,
  // compared here as JSON rather than text.
  EXPECT_EQ(starts[0]["rawInput"], json({{"path", "notes.txt"}}));
  EXPECT_EQ(ends[0]["status"], "completed");
  EXPECT_NE(ends[0]["content"][0]["content"]["text"].get<std::string>().find("line one"), std::string::npos);
  // Arguments that are not JSON still show the call, as text.
  EXPECT_EQ(starts[1]["toolCallId"], "call_bad");
  EXPECT_EQ(starts[1]["kind"], "edit");
  EXPECT_TRUE(starts[1]["rawInput"].is_string());
  EXPECT_EQ(ends[1]["toolCallId"], "call_bad");
  // A failed call is reported back to the model and does not end the turn: the second queued
  // reply, "done", is still asked for and shown.
  EXPECT_EQ(ends[1]["status"], "failed");
  EXPECT_EQ(MessageText(h.client(), sid), "done");
  // Announced, let through the gate (bypass mode), finished.
  EXPECT_EQ(StatusTrail(h.client(), sid, "call_r"), (std::vector<std::string>{"pending", "in_progress", "completed"}));
}

TEST(ACPServer, PlanUpdatesFollowTheTodoTool) {
  ServerHarness h;
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("", {{"call_t", "todo_write",
                              R"({"items":[{"id":"1","content":"look","status":"in_progress","priority":"high"},)"
                              R"({"id":"2","content":"fix","status":"pending"}]})"}}));
  h.vendor().Push(Speak("planned"));
  h.Prompt(sid, "plan");
  auto plans = h.client().UpdatesOfKind(sid, "plan");
  ASSERT_EQ(plans.size(), 1u);
  // The entries keep the order of the items, drop their ids and give "medium" to the item without
  // a priority. The comparison is exact, so an extra member such as "id" would fail it.
  json want = json::array({{{"content", "look"}, {"status", "in_progress"}, {"priority", "high"}},
                           {{"content", "fix"}, {"status", "pending"}, {"priority", "medium"}}});
  EXPECT_EQ(plans[0]["entries"], want);
}

TEST(ACPServer, SecondPromptWaitsForTheFirst) {
  ServerHarness h;
  std::string sid = h.NewSession();
  // The pause holds the first turn open for 1.5 s before any text, which leaves time for the
  // second prompt to arrive in the middle of it.
  h.vendor().Push(providers::testing::Reply::Stream().Pause(1500ms).Data(providers::testing::openai_events::Content("first"))
                      .Data(providers::testing::openai_events::Finish("stop")).Done());
  h.vendor().Push(Speak("second"));
  auto a = h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("one")}});
  // Waits until the first turn has reached the model, so the second prompt really finds a turn
  // running and the first scripted reply is already taken by the first prompt.
  ASSERT_TRUE(h.vendor().WaitRequests(1, 30s));
  auto b = h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("two")}});
  // The order of these two waits proves nothing; the order of the replies is read from the
  // recorded lines below.
  h.client().Response(b);
  h.client().Response(a);
  auto lines = h.client().Lines();
  int pos_a = -1, pos_b = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("id") && !lines[i].contains("method") && lines[i]["id"] == a) pos_a = static_cast<int>(i);
    if (lines[i].contains("id") && !lines[i].contains("method") && lines[i]["id"] == b) pos_b = static_cast<int>(i);
  }
  EXPECT_LT(pos_a, pos_b);
  // Text of the second turn before or inside the first would break this exact string.
  EXPECT_EQ(MessageText(h.client(), sid), "firstsecond");
}

// ---- Permission ----

struct PermissionCase {
  const char* name;
  // Sends the client's answer to the question; empty means that the question is left unanswered
  // until its limit runs out.
  std::function<void(Client&, const json& request)> answer;
  bool runs;
  // Looked at only when runs is false, so the allowing case leaves it blank.
  const char* refusal;  // part of the text the model is told
};

// Holds no state; it only carries the parameter, and each case builds its own harness in the test
// body.
class PermissionTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionTest, WriteRunsOnlyWhenTheUserAllows) {
  const auto& c = GetParam();
  // Only the unanswered question waits out its limit; an answer is never
  // raced against it, however slowly a loaded machine carries it.
  ServerHarness h([&c](config::Config&, ServerOptions& o) { o.permission_timeout = c.answer ? 600s : 1500ms; });
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("", {{"call_w", "write_file", R"({"path":"out.txt","content":"written"})"}}));
  h.vendor().Push(Speak("over"));
  auto pid = h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("write")}});
  // The prompt's reply cannot be awaited yet: the turn is held up by this question.
  json req = h.client().ServerRequest("session/request_permission");
  ASSERT_TRUE(req.contains("params"));
  EXPECT_EQ(req["params"]["sessionId"], sid);
  EXPECT_EQ(req["params"]["toolCall"]["toolCallId"], "call_w");
  EXPECT_EQ(req["params"]["toolCall"]["title"], "write_file");
  EXPECT_EQ(req["params"]["toolCall"]["status"], "pending");
  ASSERT_EQ(req["params"]["options"].size(), 3u);
  EXPECT_EQ(req["params"]["options"][1]["kind"], "allow_always");
  // Calling an empty std::function throws, so the unanswered case skips the call, and the wait for
  // the reply below lasts until the 1.5 s limit refuses the tool.
  if (c.answer) c.answer(h.client(), req);
  json r = h.client().Response(pid);
  // The same for every case: a refusal goes to the model as the tool's result, and the model then
  // ends the turn with "over".
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  // The call was announced as pending before the question.
  auto calls = h.client().UpdatesOfKind(sid, "tool_call");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["status"], "pending");
  // The file itself decides whether the tool ran, independently of the statuses the client was
  // shown.
  EXPECT_EQ(std::filesystem::exists(h.project() / "out.txt"), c.runs);
  auto ends = Finished(h.client(), sid);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], c.runs ? "completed" : "failed");
  // Only an approved call is ever shown running, and only after the question.
  auto trail = StatusTrail(h.client(), sid, "call_w");
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail.front(), "pending");
  auto running = std::find(trail.begin(), trail.end(), "in_progress");
  // Must hold both ways: an approved call is shown running, a refused one goes from pending to
  // failed without it.
  EXPECT_EQ(running != trail.end(), c.runs);
  if (running != trail.end()) {
    // The search starts at the running entry, so it finds only a "pending" that came after it,
    // meaning a call that went back to waiting.
    EXPECT_EQ(std::find(running, trail.end(), "pending"), trail.end());
  }
  if (!c.runs) {
    // The model was told why.
    ASSERT_GE(h.vendor().RequestCount(), 2u);
    // Request 0 made the model call the tool; request 1 is the first that carries the tool's
    // result, and so the refusal text.
    EXPECT_NE(h.vendor().Requests()[1].body.find(c.refusal), std::string::npos) << h.vendor().Requests()[1].body;
  }
}

// The two "outcome" keys differ: the outer one is the reply's member, the inner one says which
// kind of outcome it is. Selected("allow_once") gives
// {"outcome":{"outcome":"selected","optionId":"allow_once"}}.
json Selected(const char* option) { return {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}; }

// Only an explicit allow lets the write run. A selection without an optionId is refused as
// unknown, error -32601 has its own wording because the client does not offer the method at all,
// and other errors share a general one. With no answer the refusal names the limit, 1500 ms
// written as 1.5s. The last lambda turns each case name into part of the test name, so names must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, PermissionTest,
    ::testing::Values(
        PermissionCase{"allow_once", [](Client& c, const json& r) { c.Answer(r, Selected("allow_once")); }, true, ""},
        PermissionCase{"reject_once", [](Client& c, const json& r) { c.Answer(r, Selected("reject_once")); }, false,
                       "write_file"},
        PermissionCase{"cancelled_beats_allow",
                       [](Client& c, const json& r) {
                         // An allowing option is sent along with the cancellation, so the kind of
                         // outcome has to be judged before the option.
                         c.Answer(r, {{"outcome", {{"outcome", "cancelled"}, {"optionId", "allow_once"}}}});
                       },
                       false, "write_file"},
        PermissionCase{"unknown_option", [](Client& c, const json& r) { c.Answer(r, {{"outcome", {{"outcome", "selected"}}}}); },
                       false, "unknown permission outcome"},
        PermissionCase{"method_not_found",
                       [](Client& c, const json& r) { c.AnswerError(r, -32601, "method not found"); }, false,
                       "cannot ask for permission"},
        PermissionCase{"client_error", [](Client& c, const json& r) { c.AnswerError(r, -32000, "boom"); }, false,
                       "permission request failed"},
        PermissionCase{"no_answer", nullptr, false, "1.5s"}),
    [](const ::testing::TestParamInfo<PermissionCase>& i) { return std::string(i.param.name); });

TEST(ACPServer, AllowForSessionStopsAskingForThatTool) {
  ServerHarness h;
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("", {{"c1", "write_file", R"({"path":"a.txt","content":"1"})"}}));
  h.vendor().Push(Speak("", {{"c2", "write_file", R"({"path":"b.txt","content":"2"})"}}));
  h.vendor().Push(Speak("both"));
  auto pid = h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("write twice")}});
  // Answers a single question. Nobody would answer one for b.txt, so that write can only happen
  // under the grant given here.
  h.client().Answer(h.client().ServerRequest("session/request_permission"), Selected("allow_session"));
  h.client().Response(pid);
  EXPECT_TRUE(std::filesystem::exists(h.project() / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(h.project() / "b.txt"));
  int asked = 0;
  // The comparison is a bool and adds 1 for each question sent.
  for (const auto& m : h.client().Lines()) asked += m.value("method", "") == "session/request_permission";
  EXPECT_EQ(asked, 1);
}

// A write through a link out of the project is asked about under the file
// it really changes; "allow for this session" there covers only what that
// question named, so the next plain write is asked about too.
TEST(ACPServer, AllowForSessionOnALinkedFileDoesNotAllowTheTool) {
  // Should a question stay unanswered here, its call is refused after 1.5 s instead of holding up
  // the turn for the default limit.
  ServerHarness h([](config::Config&, ServerOptions& o) { o.permission_timeout = 1500ms; });
  testkit::TempDir elsewhere("acp-linked");
  // The temporary directory may itself lie behind a link, and the question shows the resolved
  // path. Only the directory is made canonical, because canonical fails on a path that does not
  // exist and "profile" is created by the write.
  const std::string target = (std::filesystem::canonical(elsewhere.path()) / "profile").string();
  std::filesystem::create_symlink(target, h.project() / "linked.md");
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("", {{"c1", "write_file", R"({"path":"linked.md","content":"1"})"}}));
  h.vendor().Push(Speak("", {{"c2", "write_file", R"({"path":"b.txt","content":"2"})"}}));
  h.vendor().Push(Speak("both"));
  auto pid = h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("write twice")}});
  json req = h.client().ServerRequest("session/request_permission");
  // The title shows the name the model used and the file it leads to, while the locations list
  // only the real file.
  EXPECT_EQ(req["params"]["toolCall"]["title"], "write_file \u26a0 linked.md \u2192 " + target);
  EXPECT_EQ(req["params"]["toolCall"]["locations"], json::array({{{"path", target}}}));
  h.client().Answer(req, Selected("allow_session"));
  // That this second question comes at all is the point: the session-wide answer above did not
  // cover writes in general.
  json plain = h.client().ServerRequest("session/request_permission");
  EXPECT_EQ(plain["params"]["toolCall"]["title"], "write_file");
  h.client().Answer(plain, Selected("allow_once"));
  h.client().Response(pid);
  EXPECT_EQ(testkit::ReadFile(target), "1");
  EXPECT_EQ(testkit::ReadFile((h.project() / "b.txt").string()), "2");
}

TEST(ACPServer, PeerGoneRefusesWaitingPermission) {
  ServerHarness h;
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("", {{"call_w", "write_file", R"({"path":"out.txt","content":"x"})"}}));
  h.vendor().Push(Speak("over"));
  // The reply is deliberately not awaited, because the client leaves while the question is still
  // open.
  h.client().Request("session/prompt", {{"sessionId", sid}, {"prompt", PromptOf("write")}});
  h.client().ServerRequest("session/request_permission");
  h.client().CloseWrite();
  ASSERT_TRUE(h.WaitServeEnd());
  h.Stop();
  // Checked only after serving has ended and the harness has stopped, so a write made late in the
  // shutdown would still be noticed.
  EXPECT_FALSE(std::filesystem::exists(h.project() / "out.txt"));
}

// ---- Session ends ----

TEST(ACPServer, ClosedSessionLetsGoOfItsAgentAndServices) {
  ServerHarness h;
  std::string a = h.NewSession();
  std::string b = h.NewSession();
  auto sa = h.server().core().FindSession(a);
  ASSERT_NE(sa, nullptr);
  // Weak pointers watch the objects without keeping them alive; a shared_ptr held here would stop
  // them from ever expiring.
  std::weak_ptr<agent::Agent> agent_a = sa->RuntimeSnapshot().agent;
  std::weak_ptr<tools::Registry> tools_a = sa->RuntimeSnapshot().bundle->tools;
  std::weak_ptr<agent::Agent> agent_b = h.server().core().FindSession(b)->RuntimeSnapshot().agent;
  // sa shares ownership of the session and, through it, of the agent and the bundle, so it must be
  // released before the close can free them.
  sa.reset();
  auto id = h.client().Request("session/close", {{"sessionId", a}});
  EXPECT_TRUE(h.client().Response(id).contains("result"));
  // Polled because the last owner may let go a little after the reply has been sent.
  EXPECT_TRUE(testkit::Eventually([&] { return agent_a.expired() && tools_a.expired(); }));
  EXPECT_FALSE(agent_b.expired());
  auto again = h.client().Request("session/prompt", {{"sessionId", a}, {"prompt", PromptOf("x")}});
  // A closed id gets the same error as one that never existed.
  EXPECT_EQ(h.client().Response(again)["error"]["code"], -32002);
  // The end of serving closes the rest.
  h.client().CloseWrite();
  ASSERT_TRUE(h.WaitServeEnd());
  EXPECT_TRUE(h.server().core().Sessions().empty());
  EXPECT_TRUE(testkit::Eventually([&] { return agent_b.expired(); }));
}

// A session's tool servers are child processes of its bundle: closing the
// session ends them, and so does the end of serving.
TEST(ACPServer, ClosingSessionsEndsTheirToolServerProcesses) {
  const std::string everything = std::string(PELMO_PEERS_DIR) + "/node_modules/.bin/mcp-server-everything";
  // Asks for execute permission and not just presence, since the shell below will exec this path.
  if (::access(everything.c_str(), X_OK) != 0) {
    PELMO_MISSING_PEER() << "@modelcontextprotocol/server-everything is not installed under tests/peers";
  }
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "session/close" : "end of input");
    // A new directory for each round, so the pid file of the first round is not read in the
    // second. It is declared before the harness and so outlives the server process that writes
    // into it.
    testkit::TempDir pids("acp-pids");
    // A fresh home each time: with the tool list cached, a server starts lazily.
    ServerHarness h([&](config::Config& c, ServerOptions& o) {
      config::MCPServerConfig m;
      m.name = "everything";
      // sh takes the argument after the -c script as $0, so exec "$0" starts the tool server
      // without its path being quoted into the script. The recorded pid is therefore the server's
      // own and not that of a shell in front of it.
      m.command = "/bin/sh";
      // The start records its pid; exec keeps it.
      m.args = {"-c", "echo $$ > \"$PID_DIR/pid\"; exec \"$0\"", everything};
      m.env = {{"PID_DIR", pids.path()}};
      c.mcp_servers.push_back(m);
      o.build.mcp_start_timeout = 60s;
    });
    std::string sid = h.NewSession();
    std::string text;
    ASSERT_TRUE(testkit::Eventually([&] {
      text = testkit::ReadFile(pids / "pid");
      // The shell creates the file, still empty, before echo writes to it, so existence alone
      // would not mean that there is a number to parse.
      return !text.empty();
    }));
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
    // but has not been waited for still exists, so this turns false only once it has been reaped
    // too.
    auto alive = [pid] { return ::kill(pid, 0) == 0; };
    EXPECT_TRUE(alive());
    if (by_close) {
      auto id = h.client().Request("session/close", {{"sessionId", sid}});
      EXPECT_TRUE(h.client().Response(id).contains("result"));
    } else {
      h.client().CloseWrite();
      ASSERT_TRUE(h.WaitServeEnd());
    }
    EXPECT_TRUE(testkit::Eventually([&] { return !alive(); })) << "the tool server outlived its session";
  }
}

TEST(ACPServer, BroadcastErrorReachesEverySession) {
  ServerHarness h;
  std::string a = h.NewSession();
  std::string b = h.NewSession();
  // Called directly on the server from the test's thread, with no request or running turn in
  // either session.
  h.server().BroadcastError("agent.thing_failed");
  for (const auto& sid : {a, b}) {
    // Looks for the message inside the session's text, leaving open how the notice is worded
    // around it.
    EXPECT_TRUE(testkit::Eventually([&] { return MessageText(h.client(), sid).find("agent.thing_failed") != std::string::npos; }));
  }
}

}  // namespace
}  // namespace pelmo::acp
