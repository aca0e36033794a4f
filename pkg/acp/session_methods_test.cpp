// Session load, list, cancel, setting changes and slash commands, driven over
// the wire as an editor drives them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"
#include "pkg/agent/agent.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/slash/slash.h"

namespace pelmo::acp {
namespace {

using namespace testing;
using providers::testing::Reply;

// Harness hook that edits the configuration before the server starts. It indexes providers[0], so
// the harness must already have put one provider there. Tests that switch models need the second
// name: "fake-large" on provider "fake" is reported as "fake/fake-large".
void TwoModels(config::Config& cfg, ServerOptions&) {
  cfg.providers[0].models = {"fake-model", "fake-large"};
  cfg.providers[0].label = "Fake";
}

// Fetches the reply to a request and unwraps its result. A reply without one marks the test failed
// but does not stop it, since EXPECT carries on; the caller then gets a null json, and its own
// checks fail as well.
json Result(Client& c, int64_t id) {
  json r = c.Response(id);
  EXPECT_TRUE(r.contains("result")) << r.dump();
  return r.value("result", json());
}

// Counterpart of Result for requests that must fail. A reply that carries a result instead is
// recorded as a failure and yields a null json.
json Error(Client& c, int64_t id) {
  json r = c.Response(id);
  EXPECT_TRUE(r.contains("error")) << r.dump();
  return r.value("error", json());
}

// Reduces updates to their kinds in order of arrival, so a test can compare a whole sequence with
// one vector. An update without a kind becomes an empty string and still takes up its place.
std::vector<std::string> Kinds(const std::vector<json>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(u.value("sessionUpdate", ""));
  return out;
}

// The texts of the agent_message_chunk updates of a session, joined.
std::string AgentText(Client& c, const std::string& sid) {
  std::string out;
  // The default covers a missing text, but content itself must be present: u is const, and
  // operator[] on a const json must not be given an absent key.
  for (const auto& u : c.UpdatesOfKind(sid, "agent_message_chunk")) out += u["content"].value("text", "");
  return out;
}

// Finds a configuration option by id instead of by position. The pointer leads into the json
// passed in, so that json must stay alive and unchanged while the pointer is used; an id that is
// not there gives nullptr.
const json* OptionOf(const json& options, const std::string& id) {
  for (const auto& o : options) {
    if (o.value("id", "") == id) return &o;
  }
  return nullptr;
}

// A new session whose start-up updates (sent shortly after the reply) have
// all arrived, so they cannot mix with what a test looks at next.
std::string SettledSession(ServerHarness& h) {
  std::string sid = h.NewSession();
  // The usage update is the last of the four start-up updates, so once it is here the other three
  // are too. The 30 seconds are an upper limit, not a fixed wait.
  EXPECT_TRUE(testkit::Eventually([&] { return !h.client().UpdatesOfKind(sid, "usage_update").empty(); }, 30s));
  return sid;
}

// Checks the two channels by which a client learns about a new session: the fields of the
// session/new reply, and the updates that follow it without a request.
TEST(ACPSessions, NewSessionAnnouncesCommandsOptionsAndSummaryAfterTheReply) {
  ServerHarness h;
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = Result(h.client(), id);
  std::string sid = r.value("sessionId", "");
  ASSERT_FALSE(sid.empty());
  // The three options are model, mode and reasoning_effort, with model first, as the next check
  // relies on.
  ASSERT_EQ(r["configOptions"].size(), 3u);
  EXPECT_EQ(r["configOptions"][0]["currentValue"], "fake/fake-model");
  EXPECT_EQ(r["availableCommands"].size(), 23u);

  // These updates are sent after the reply, so having the reply does not mean they have arrived;
  // the test has to poll for them.
  ASSERT_TRUE(testkit::Eventually([&] { return !h.client().UpdatesOfKind(sid, "usage_update").empty(); }, 30s));
  auto kinds = Kinds(h.client().Updates(sid));
  // Must be fatal: the next statement forms begin() + 4, which is invalid on a shorter vector.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
            (std::vector<std::string>{"available_commands_update", "config_option_update", "agent_message_chunk",
                                      "usage_update"}));
  std::string summary = AgentText(h.client(), sid);
  // rfind with position 0 can match only at the very start, so this is a prefix test. It also
  // shows that no other agent text came before the summary.
  EXPECT_EQ(summary.rfind("🔧 **当前会话配置**\n\n", 0), 0u) << summary;
  EXPECT_NE(summary.find("- 主模型：`fake-model`\n"), std::string::npos) << summary;
  // No prompt has run yet, so the reported usage is zero.
  EXPECT_EQ(h.client().UpdatesOfKind(sid, "usage_update")[0]["used"], 0);
}

// The agent_message_chunk texts of a session from update index `from` on.
std::string AgentTextFrom(Client& c, const std::string& sid, size_t from) {
  auto all = c.Updates(sid);
  std::string out;
  // The index counts updates of every kind, so `from` must be taken from Updates(sid).size() and
  // not from the size of a filtered list.
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].value("sessionUpdate", "") == "agent_message_chunk") out += all[i]["content"].value("text", "");
  }
  return out;
}

// Compares two summaries of one session: the start-up one, with compaction off and no usage, and a
// second one requested after a threshold was set and a model call was made.
TEST(ACPSessions, StartupSummaryShowsAutoCompactionAndTheLatestInputTokens) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  std::string first = AgentText(h.client(), sid);
  EXPECT_NE(first.find("- 自动压缩：未开启（`/auto-compact 15%` 开启）\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("当前已用"), std::string::npos) << "no model call yet: " << first;

  // The context commands act on the session's agent over ACP too.
  size_t before = h.client().Updates(sid).size();
  EXPECT_EQ(h.Prompt(sid, "/auto-compact 30000")["result"]["stopReason"], "end_turn");
  std::string answer = AgentTextFrom(h.client(), sid, before);
  EXPECT_EQ(answer.rfind("[ok] 自动压缩阈值改为", 0), 0u) << answer;

  // 1234 is the input token count the fake vendor reports for this call; the summary below rounds
  // it to "1.2K".
  h.vendor().Push(Speak("hi", {}, 1234));
  EXPECT_EQ(h.Prompt(sid, "hello")["result"]["stopReason"], "end_turn");

  // The summary reads the live agent: the threshold as set and the input
  // tokens of its latest model call.
  auto s = h.server().core().FindSession(sid);
  ASSERT_TRUE(s);
  // Taken again just before the hook runs, so the text collected below leaves out the first
  // summary and the answers in between.
  before = h.client().Updates(sid).size();
  // Calling the hook directly repeats the start-up updates for the same session. Opening a new
  // session would bring a new agent, without the threshold and the usage under test.
  h.server().core().after_new_session(s);
  std::string summary;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Rebuilt on each poll, so the checks after the loop read the text that ended the wait.
        // The MCP heading serves as the sign that the summary has arrived.
        summary = AgentTextFrom(h.client(), sid, before);
        return summary.find("**MCP**") != std::string::npos;
      },
      30s));
  EXPECT_NE(summary.find("- 自动压缩：开，阈值 "), std::string::npos) << summary;
  // The threshold set above as 30000 is shown as 30K.
  EXPECT_NE(summary.find(" = 30K tokens"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- 当前已用：约 1.2K tokens\n"), std::string::npos) << summary;
}

// Runs the commands that need a live agent, one after another on a session that already has one
// exchange, which gives /undo something to take back.
TEST(ACPSessions, ContextCommandsAndUndoCloseWithOneStopReason) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("first answer"));
  EXPECT_EQ(h.Prompt(sid, "first")["result"]["stopReason"], "end_turn");

  // Each command reaches the session's agent, not a "not available" answer.
  for (const char* cmd : {"/keep-recent 5", "/auto-compact off", "/context"}) {
    // Sampled for each command, so a failure text is blamed on the command that caused it and not
    // on an earlier one.
    size_t before = h.client().Updates(sid).size();
    EXPECT_EQ(h.Prompt(sid, cmd)["result"]["stopReason"], "end_turn") << cmd;
    std::string text = AgentTextFrom(h.client(), sid, before);
    EXPECT_EQ(text.find("not available"), std::string::npos) << cmd << ": " << text;
    EXPECT_EQ(text.find("[error]"), std::string::npos) << cmd << ": " << text;
  }

  // /effort changes a configuration option the editor shows.
  size_t effort_from = h.client().Updates(sid).size();
  EXPECT_EQ(h.Prompt(sid, "/effort high")["result"]["stopReason"], "end_turn");
  auto after_effort = h.client().Updates(sid);
  std::optional<json> options;
  for (size_t i = effort_from; i < after_effort.size(); ++i) {
    // Later matches overwrite earlier ones, so the check sees the last state the editor was told
    // about.
    if (after_effort[i].value("sessionUpdate", "") == "config_option_update") options = after_effort[i];
  }
  ASSERT_TRUE(options.has_value()) << "no config_option_update after /effort";
  EXPECT_EQ((*OptionOf((*options)["configOptions"], "reasoning_effort"))["currentValue"], "high");

  // /undo: a usage figure without a stop reason, then the closing one.
  size_t before = h.client().Updates(sid).size();
  EXPECT_EQ(h.Prompt(sid, "/undo")["result"]["stopReason"], "end_turn");
  auto all = h.client().Updates(sid);
  std::vector<json> usage;
  for (size_t i = before; i < all.size(); ++i) {
    // Starting at `before` leaves out the usage updates of the start-up and of the earlier
    // prompts, which would upset the exact count below.
    if (all[i].value("sessionUpdate", "") == "usage_update") usage.push_back(all[i]);
  }
  // Exactly two: a third would mean the turn was closed twice or the figure was sent twice. The
  // check is fatal because both elements are indexed next.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_FALSE(usage[0].contains("stopReason"));
  EXPECT_EQ(usage[1].value("stopReason", ""), "end_turn");
}

// Uses the text of the requests that reach the fake vendor as evidence: the model name shows which
// model is called, and the word "teapot" from the first prompt shows that the history went along.
TEST(ACPSessions, SlashModelSwitchesTheRunningAgentAndForkKeepsTheSessionId) {
  ServerHarness h(TwoModels);
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("first answer"));
  EXPECT_EQ(h.Prompt(sid, "remember the word teapot")["result"]["stopReason"], "end_turn");

  size_t before = h.client().Updates(sid).size();
  // The bare model name is enough here; the option update reports it with its provider, as
  // "fake/fake-large".
  EXPECT_EQ(h.Prompt(sid, "/model fake-large")["result"]["stopReason"], "end_turn");
  auto all = h.client().Updates(sid);
  std::optional<json> options;
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i].value("sessionUpdate", "") == "config_option_update") options = all[i];
  }
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ((*OptionOf((*options)["configOptions"], "model"))["currentValue"], "fake/fake-large");

  // The conversation goes on with the new model.
  h.vendor().Push(Speak("second answer"));
  EXPECT_EQ(h.Prompt(sid, "and now?")["result"]["stopReason"], "end_turn");
  auto reqs = h.vendor().Requests();
  ASSERT_FALSE(reqs.empty());
  // The option update shows what the client was told; the request body shows what the agent really
  // uses.
  EXPECT_NE(reqs.back().body.find("fake-large"), std::string::npos);
  EXPECT_NE(reqs.back().body.find("teapot"), std::string::npos) << "history kept across the switch";

  // /fork: the ACP session keeps its id; its agent goes on in the copy.
  EXPECT_EQ(h.Prompt(sid, "/fork")["result"]["stopReason"], "end_turn");
  auto s = h.server().core().FindSession(sid);
  ASSERT_TRUE(s);
  auto a = s->RuntimeSnapshot().agent;
  ASSERT_TRUE(a);
  // After a fork two ids are in play: the client goes on using sid, which still finds the session,
  // while the agent inside carries the id of the copy.
  EXPECT_NE(a->SessionID(), sid);
  EXPECT_GT(a->MessageCount(), 0);
  h.vendor().Push(Speak("third answer"));
  EXPECT_EQ(h.Prompt(sid, "still there?")["result"]["stopReason"], "end_turn");
  EXPECT_NE(h.vendor().Requests().back().body.find("teapot"), std::string::npos);
}

TEST(ACPSessions, AnImmediatePromptGetsTheStartupUpdatesFirstAndOnlyOnce) {
  // The long delay makes sure the prompt arrives while the start-up updates are still pending, so
  // the prompt path has to send them itself.
  ServerHarness h([](config::Config&, ServerOptions& o) { o.startup_updates_delay = 1500ms; });
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("the answer"));
  EXPECT_EQ(h.Prompt(sid, "hello")["result"]["stopReason"], "end_turn");
  auto kinds = Kinds(h.client().Updates(sid));
  // Four start-up updates and at least one from the turn itself.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
            (std::vector<std::string>{"available_commands_update", "config_option_update", "agent_message_chunk",
                                      "usage_update"}));
  std::string text = AgentText(h.client(), sid);
  EXPECT_EQ(text.rfind("🔧 **当前会话配置**", 0), 0u) << text;
  EXPECT_NE(text.find("the answer"), std::string::npos) << text;

  // The delayed task finds them sent and sends nothing more.
  std::this_thread::sleep_for(2500ms);
  // That something does not happen cannot be polled for, so the test sleeps past the due time:
  // 2500 ms is longer than the 1500 ms delay, even when counted from the end of the prompt. A
  // count of two would mean both paths had sent the updates.
  EXPECT_EQ(h.client().UpdatesOfKind(sid, "available_commands_update").size(), 1u);
}

// Saves one exchange, loads the same session again, and checks the reply, the replayed messages
// before it, and the history sent with the next prompt.
TEST(ACPSessions, LoadReplaysTheConversationThenAnswersWithItsMetadata) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("hi there"));
  EXPECT_EQ(h.Prompt(sid, "hello")["result"]["stopReason"], "end_turn");

  // Counts raw lines instead of updates, because the order between the updates and the reply is
  // visible only in the whole stream.
  size_t before = h.client().Lines().size();
  auto id = h.client().Request("session/load", {{"sessionId", sid}, {"cwd", h.project().string()},
                                                {"mcpServers", json::array()}});
  json r = Result(h.client(), id);
  EXPECT_EQ(r["sessionId"], sid);
  // One user message and one answer.
  EXPECT_EQ(r["messageCount"], 2);
  EXPECT_EQ(r["modes"]["currentModeId"], "primary");
  EXPECT_EQ(r["meta"]["provider"], "fake");
  EXPECT_EQ(r["meta"]["model"], "fake-model");
  EXPECT_EQ(r["meta"]["firstUserMessage"], "hello");
  EXPECT_EQ(r["configOptions"].size(), 3u);

  // The replay precedes the reply on the wire.
  auto lines = h.client().Lines();
  std::vector<std::string> replayed;
  for (size_t i = before; i < lines.size(); ++i) {
    // Stopping at the reply is what proves the order: a message replayed later would be missing
    // from the list. It also keeps out the start-up summary, which uses agent_message_chunk too.
    // Notifications carry no id, hence the contains test first.
    if (lines[i].contains("id") && lines[i]["id"] == id) break;
    if (lines[i].value("method", "") != "session/update") continue;
    const json& u = lines[i]["params"]["update"];
    std::string kind = u.value("sessionUpdate", "");
    if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
      replayed.push_back(kind + ":" + u["content"].value("text", ""));
    }
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"user_message_chunk:hello", "agent_message_chunk:hi there"}));

  // The loaded session is live: a prompt runs on the restored history.
  h.vendor().Push(Speak("again"));
  EXPECT_EQ(h.Prompt(sid, "more")["result"]["stopReason"], "end_turn");
  auto reqs = h.vendor().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("hi there"), std::string::npos) << "history restored for the model";
}

TEST(ACPSessions, FailedLoadsAnswerOnlyThatRequest) {
  ServerHarness h;
  std::string sid = h.NewSession();
  // A place outside the sessions folder, checked after the loads to show that none of them left a
  // file there.
  fs::path outside = h.project().parent_path() / "escaped.jsonl";
  struct Case {
    std::string id;
    int code;
    std::string text;
  } cases[] = {
      {"no-such-session", -32002, "not found under cwd"},
      {"../../../../escaped", -32002, "not found under cwd"},
      {"", -32603, "sessionId required"},
  };
  // The path-like id gets the same answer as a plain unknown one, code -32002. An empty id is
  // refused with -32603 before it counts as a session that was not found.
  for (const auto& c : cases) {
    auto id = h.client().Request("session/load", {{"sessionId", c.id}, {"cwd", h.project().string()}});
    json e = Error(h.client(), id);
    EXPECT_EQ(e.value("code", 0), c.code) << c.id;
    EXPECT_NE(e.value("message", "").find(c.text), std::string::npos) << e.dump();
  }
  // Parameters of the wrong type altogether: a string where an object is expected. The request
  // still gets its own error reply.
  auto id = h.client().Request("session/load", json("not an object"));
  EXPECT_EQ(Error(h.client(), id).value("code", 0), -32603);
  EXPECT_FALSE(fs::exists(outside));

  // The connection and the other session go on.
  EXPECT_FALSE(h.client().Closed());
  // This session was opened before the failed loads, so its answer shows that they left it usable;
  // the new session after it shows the same for the connection.
  h.vendor().Push(Speak("still here"));
  EXPECT_EQ(h.Prompt(sid, "ping")["result"]["stopReason"], "end_turn");
  EXPECT_FALSE(h.NewSession().empty());
}

TEST(ACPSessions, SessionIdsNeverNameFilesOutsideTheSessionsFolder) {
  ServerHarness h;
  // A saved session whose id looks like a path: the store encodes it, so
  // the file lands inside the project folder and loads back under its id.
  auto store = slash::OpenSessionStore();
  session::Snapshot snap;
  // Written through the store directly, because ids made by session/new would not have this shape.
  snap.meta.session_id = "../../evil";
  snap.meta.cwd = h.project().string();
  snap.messages.push_back({llm::kRoleUser, {llm::ContentBlock::OfText("x")}});
  ASSERT_TRUE(store->Save(snap));
  fs::path projects = fs::path(platform::UserConfigDir()) / "projects";
  // The walk starts one level above the configuration folder, so a file that had climbed out of
  // the projects folder to there would be found too.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(platform::UserConfigDir()).parent_path())) {
    if (e.path().filename().string().find("evil") == std::string::npos) continue;
    EXPECT_EQ(e.path().string().rfind(projects.string(), 0), 0u) << e.path();
  }
  auto id = h.client().Request("session/load", {{"sessionId", "../../evil"}, {"cwd", h.project().string()}});
  // The raw id goes through the same encoding when loading, so it leads back to the one saved
  // message.
  EXPECT_EQ(Result(h.client(), id)["messageCount"], 1);
}

TEST(ACPSessions, ListReadsTheStoreWithProtocolEntries) {
  ServerHarness h;
  auto empty = h.client().Request("session/list", {{"cwd", h.project().string()}});
  json r = Result(h.client(), empty);
  // With nothing saved the field must still be an array and not null, so a client can loop over it
  // without a special case.
  ASSERT_TRUE(r["sessions"].is_array());
  EXPECT_TRUE(r["sessions"].empty());

  std::string sid = h.NewSession();
  h.vendor().Push(Speak("ok"));
  h.Prompt(sid, "first words");
  auto id = h.client().Request("session/list", json("garbage"));  // undecodable: the server's directory
  r = Result(h.client(), id);
  // Finding the session this way shows that the fallback directory is the project folder, where
  // the session was saved.
  ASSERT_EQ(r["sessions"].size(), 1u) << r.dump();
  const json& e = r["sessions"][0];
  EXPECT_EQ(e["sessionId"], sid);
  EXPECT_EQ(e["cwd"], h.project().string());
  EXPECT_EQ(e["firstUserMessage"], "first words");
  EXPECT_EQ(e["messageCount"], 2);
  EXPECT_TRUE(e["updatedAt"].get<std::string>().ends_with("Z"));
}

TEST(ACPSessions, ListAndAFailedLoadStartNoToolServer) {
  // A tool server that leaves a mark when anything starts it.
  fs::path mark;
  ServerHarness h([&](config::Config& cfg, ServerOptions&) {
    // The process id and an address make the name differ between test processes running side by
    // side. The variable is declared before the harness because this hook fills it by reference.
    mark = fs::temp_directory_path() / fmt::format("acp-probe-{}-{}", ::getpid(), reinterpret_cast<uintptr_t>(&cfg));
    config::MCPServerConfig probe;
    probe.name = "probe";
    probe.command = "/bin/sh";
    // The process leaves the mark and exits at once. It never becomes a working tool server, and
    // need not, since only its start matters.
    probe.args = {"-c", "touch '" + mark.string() + "'; exit 1"};
    cfg.mcp_servers.push_back(probe);
  });
  auto id = h.client().Request("session/list", {{"cwd", h.project().string()}});
  Result(h.client(), id);
  id = h.client().Request("session/load", {{"sessionId", "unknown"}, {"cwd", h.project().string()}});
  Error(h.client(), id);
  // Read right after the two replies, and before the new session below, which creates the mark on
  // purpose.
  EXPECT_FALSE(fs::exists(mark)) << "listing or a failed load built a bundle";
  // The probe itself works: a new session starts it.
  h.NewSession();
  // Without this step the check above would also pass if the probe could not run at all.
  EXPECT_TRUE(testkit::Eventually([&] { return fs::exists(mark); }, 30s));
  fs::remove(mark);
}

TEST(ACPSessions, CancelEndsTheRunningTurnAndIgnoresUnknownIds) {
  ServerHarness h;
  std::string sid = h.NewSession();
  // The stream does not finish by itself, so the turn can end only through the cancel.
  h.vendor().Push(Reply::Stream().Hang());
  // Sent with Request, which returns at once; h.Prompt would wait for a reply that cannot come
  // before the cancel.
  auto pid = h.client().Request("session/prompt",
                                {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "wait"}}})}});
  // Waits until the model call has reached the vendor, so the cancel meets a running turn and not
  // one still starting.
  ASSERT_TRUE(h.vendor().WaitRequests(1, 30s));
  // Both cancels are notifications without an id, so no reply is due. The unknown id goes first,
  // and the real cancel must still work after it.
  h.client().Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "nobody"}}}});
  h.client().Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", sid}}}});
  EXPECT_EQ(Result(h.client(), pid)["stopReason"], "cancelled");
  EXPECT_FALSE(h.client().Closed());
}

// The turn's closing notice names what stopped it: a client of ours that
// cancels at its own time limit says so, and the answer does not blame the
// user for it.
TEST(ACPSessions, ACancelForTheClientsTimeLimitIsNotTakenForTheUsers) {
  struct Case {
    const char* name;
    json params_meta;  // null: none sent
    const char* want;
    const char* not_want;
  } cases[] = {
      {"the editor's cancel is the user's", nullptr, "用户手工取消", "时间上限"},
      {"a client's time limit", {{"pelmo", {{"reason", "time_limit"}}}}, "已达到时间上限", "用户手工取消"},
      {"an unknown reason is the user's", {{"pelmo", {{"reason", "whim"}}}}, "用户手工取消", "时间上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so the notice of one case cannot show up in the text of the next.
    ServerHarness h;
    std::string sid = h.NewSession();
    h.vendor().Push(Reply::Stream().Hang());
    auto pid = h.client().Request(
        "session/prompt", {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "wait"}}})}});
    ASSERT_TRUE(h.vendor().WaitRequests(1, 30s));
    json params = {{"sessionId", sid}};
    // For the first case the field is left out entirely, as with an editor that knows nothing of
    // it, instead of being sent as null.
    if (!c.params_meta.is_null()) params["_meta"] = c.params_meta;
    h.client().Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", params}});
    EXPECT_EQ(Result(h.client(), pid)["stopReason"], "cancelled");
    std::string text;
    for (const auto& u : h.client().UpdatesOfKind(sid, "agent_message_chunk")) text += u["content"].value("text", "");
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Both directions are checked, so a notice that named both causes would fail.
    EXPECT_EQ(text.find(c.not_want), std::string::npos) << text;
  }
}

TEST(ACPSessions, SlashStopEndsTheRunningTurnWithoutWaitingForIt) {
  ServerHarness h;
  std::string sid = h.NewSession();
  h.vendor().Push(Reply::Stream().Hang());
  auto pid = h.client().Request("session/prompt",
                                {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "wait"}}})}});
  ASSERT_TRUE(h.vendor().WaitRequests(1, 30s));
  // Prompt waits for the answer to /stop. If the command queued behind the hanging turn, that
  // answer would not come, so getting it shows that it bypasses the queue. Two replies result:
  // end_turn for /stop and cancelled for the stopped prompt.
  json stop = h.Prompt(sid, "/stop");
  EXPECT_EQ(stop["result"]["stopReason"], "end_turn") << stop.dump();
  EXPECT_EQ(Result(h.client(), pid)["stopReason"], "cancelled");
  // The session takes the next prompt as usual.
  h.vendor().Push(Speak("back"));
  EXPECT_EQ(h.Prompt(sid, "again")["result"]["stopReason"], "end_turn");
}

TEST(ACPSessions, LoadingALiveSessionClosesItsRunningTurnFirst) {
  ServerHarness h;
  std::string sid = h.NewSession();
  h.vendor().Push(Speak("saved answer"));
  h.Prompt(sid, "keep me");
  h.vendor().Push(Reply::Stream().Hang());
  auto pid = h.client().Request("session/prompt",
                                {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "hang"}}})}});
  // The first request belonged to the saved answer, so the second means the hanging turn has
  // reached the vendor.
  ASSERT_TRUE(h.vendor().WaitRequests(2, 30s));
  auto lid = h.client().Request("session/load", {{"sessionId", sid}, {"cwd", h.project().string()}});
  json loaded = Result(h.client(), lid);
  // The old turn ended before the new agent read the file, so the file the
  // new agent continues holds everything the old record saved.
  json old_turn = h.client().Response(pid, 60s);
  // How the old turn ends is left open; what counts is that its request is answered and not left
  // hanging when the record is closed.
  EXPECT_TRUE(old_turn.contains("result") || old_turn.contains("error")) << old_turn.dump();
  // A lower bound, because the interrupted turn may have saved its own messages on top of the
  // first exchange.
  EXPECT_GE(loaded.value("messageCount", 0), 2);
  h.vendor().Push(Speak("new agent"));
  EXPECT_EQ(h.Prompt(sid, "after")["result"]["stopReason"], "end_turn");
}

// Changes the mode by both routes, set_mode and the "mode" configuration option, and expects the
// same current_mode_update from each.
TEST(ACPSessions, ModeChangesKeepTheConversationAndReportTheShownMode) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("remember this"));
  h.Prompt(sid, "a fact");

  auto id = h.client().Request("session/set_mode", {{"sessionId", sid}, {"modeId", "worker"}});
  // The reply is an empty object; the new mode reaches the client through the update checked next.
  EXPECT_EQ(Result(h.client(), id), json::object());
  auto modes = h.client().UpdatesOfKind(sid, "current_mode_update");
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back()["currentModeId"], "worker");

  id = h.client().Request("session/set_config_option",
                          {{"sessionId", sid}, {"configId", "mode"}, {"value", "primary-bypass"}});
  json r = Result(h.client(), id);
  EXPECT_EQ((*OptionOf(r["configOptions"], "mode"))["currentValue"], "primary-bypass");
  EXPECT_EQ(h.client().UpdatesOfKind(sid, "current_mode_update").back()["currentModeId"], "primary-bypass");

  // Two rebuilds later the conversation is still there.
  auto lid = h.client().Request("session/load", {{"sessionId", sid}, {"cwd", h.project().string()}});
  // The count comes from the saved file, so it shows that the rebuilds neither dropped messages
  // nor added any to it.
  EXPECT_EQ(Result(h.client(), lid)["messageCount"], 2);

  id = h.client().Request("session/set_mode", {{"sessionId", sid}, {"modeId", "god"}});
  EXPECT_EQ(Error(h.client(), id)["message"], "unsupported mode \"god\" (use primary | primary-bypass | worker | plan)");
  id = h.client().Request("session/set_mode", {{"sessionId", "ghost"}, {"modeId", "plan"}});
  json e = Error(h.client(), id);
  EXPECT_EQ(e["code"], -32002);
  EXPECT_EQ(e["message"], "unknown session \"ghost\" (set_mode)");
  EXPECT_FALSE(h.client().Closed());
}

TEST(ACPSessions, ModelAndEffortChanges) {
  ServerHarness h(TwoModels);
  std::string sid = h.NewSession();
  // Part of a model name is enough: "large" is resolved to "fake/fake-large".
  auto id = h.client().Request("session/set_model", {{"sessionId", sid}, {"modelId", "large"}});
  json r = Result(h.client(), id);
  EXPECT_EQ(r["currentModel"], "fake/fake-large");
  EXPECT_EQ((*OptionOf(r["configOptions"], "model"))["currentValue"], "fake/fake-large");

  id = h.client().Request("session/set_config_option",
                          {{"sessionId", sid}, {"configId", "reasoning_effort"}, {"value", "HIGH"}});
  r = Result(h.client(), id);
  // The value is reported in the spelling it was given, so "HIGH" does not come back as "high".
  EXPECT_EQ((*OptionOf(r["configOptions"], "reasoning_effort"))["currentValue"], "HIGH");
  auto updates = h.client().UpdatesOfKind(sid, "config_option_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ((*OptionOf(updates.back()["configOptions"], "reasoning_effort"))["currentValue"], "HIGH");

  // Each entry is refused for a different reason: a bad value, a model the provider lacks, an
  // unknown option, and a missing option id. The messages are compared whole, since they tell the
  // user which values are accepted.
  struct Bad {
    json params;
    std::string message;
  } bad[] = {
      {{{"sessionId", sid}, {"configId", "reasoning_effort"}, {"value", "0"}},
       "invalid reasoning_effort \"0\" (supported: off, low, medium, high, xhigh, max, raw:<x>, <tokens>)"},
      {{{"sessionId", sid}, {"configId", "model"}, {"value", "fake/other"}},
       "provider \"fake\" does not serve model \"other\""},
      {{{"sessionId", sid}, {"configId", "colour"}, {"value", "red"}},
       "unknown configId \"colour\" (supported: model, mode, reasoning_effort)"},
      {{{"sessionId", sid}, {"value", "x"}}, "configId required"},
  };
  for (const auto& b : bad) {
    id = h.client().Request("session/set_config_option", b.params);
    EXPECT_EQ(Error(h.client(), id)["message"], b.message);
  }
}

TEST(ACPSessions, NewKeepsTheEarlierConversationUnderAnotherId) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("worth keeping"));
  h.Prompt(sid, "important");
  json r = h.Prompt(sid, "/new");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  std::string text = AgentText(h.client(), sid);
  // The answer tells the user that over ACP /new clears the session and the id stays the same.
  EXPECT_NE(text.find("[note] ACP 下新建退化为清空会话，ID 不变。"), std::string::npos) << text;
  EXPECT_NE(text.find("[note] 之前的对话已另存为会话 "), std::string::npos) << text;

  auto lid = h.client().Request("session/load", {{"sessionId", sid}, {"cwd", h.project().string()}});
  // The load succeeds with no messages: the id is still known, and its file no longer holds the
  // old conversation.
  EXPECT_EQ(Result(h.client(), lid)["messageCount"], 0);
  auto list = h.client().Request("session/list", {{"cwd", h.project().string()}});
  bool kept = false;
  // Held in a named variable because looping over a member of a temporary json would leave the
  // loop with a dangling reference.
  json listed = Result(h.client(), list);
  for (const auto& e : listed["sessions"]) {
    // The copy has a new id that the test does not know, so it is recognised by its first user
    // message, under an id other than sid.
    kept = kept || (e["sessionId"] != sid && e.value("firstUserMessage", "") == "important");
  }
  EXPECT_TRUE(kept) << "the earlier conversation is still saved: " << listed.dump() << "\n" << text;
}

TEST(ACPSessions, ClearAndExit) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  h.vendor().Push(Speak("noted"));
  h.Prompt(sid, "remember");
  EXPECT_EQ(h.Prompt(sid, "/clear")["result"]["stopReason"], "end_turn");
  std::string text = AgentText(h.client(), sid);
  EXPECT_EQ(text.find("ID 不变"), std::string::npos) << "only /new carries the id note: " << text;
  EXPECT_NE(text.find("[note] 之前的对话已另存为会话 "), std::string::npos) << text;

  // /exit ends the turn (the protocol has no "user_exit"); the session stays.
  json exit = h.Prompt(sid, "/exit");
  EXPECT_EQ(exit["result"]["stopReason"], "end_turn");
  // The stop reason looks like that of an ordinary turn, so this extra field is how a client can
  // tell that the user asked to leave.
  EXPECT_EQ(exit["result"]["_meta"]["pelmo"]["action"], "exit");
  h.vendor().Push(Speak("still open"));
  EXPECT_EQ(h.Prompt(sid, "hello again")["result"]["stopReason"], "end_turn");
}

TEST(ACPSessions, SlashModeSendsItsAnswerAfterTheChangeAndThenTheUpdates) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  size_t before = h.client().Updates(sid).size();
  json r = h.Prompt(sid, "/mode plan");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  auto all = h.client().Updates(sid);
  // Cuts off the start-up updates, so that the whole sequence caused by the command can be
  // compared exactly, with nothing extra allowed.
  std::vector<json> after(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(Kinds(after), (std::vector<std::string>{"agent_message_chunk", "available_commands_update",
                                                    "config_option_update", "current_mode_update", "usage_update"}));
  EXPECT_EQ(after[3]["currentModeId"], "plan");
}

TEST(ACPSessions, AFailedRebuildNeverShowsTheCommandsOk) {
  ServerHarness h;
  std::string sid = SettledSession(h);
  // A runtime whose provider registry is gone makes every new agent fail.
  auto s = h.server().core().FindSession(sid);
  ASSERT_TRUE(s);
  Runtime rt = s->RuntimeSnapshot();
  // Changes the local snapshot; the session itself sees the missing registry only after
  // ReplaceRuntime.
  rt.llm_reg = nullptr;
  s->ReplaceRuntime(rt);
  json r = h.Prompt(sid, "/mode plan");
  // The failure is told in the answer text, so the prompt ends as a normal turn and not with a
  // JSON-RPC error.
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  std::string text;
  for (const auto& u : h.client().UpdatesOfKind(sid, "agent_message_chunk")) {
    std::string t = u["content"].value("text", "");
    // Leaves out the start-up summary, recognised by its first character, so that the checks below
    // judge the command's own answer.
    if (t.rfind("🔧", 0) != 0) text += t;
  }
  EXPECT_EQ(text.find("[ok]"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] rebuild agent"), std::string::npos) << text;
  // With no new agent the mode has not changed, so the client must not be told that it has.
  EXPECT_TRUE(h.client().UpdatesOfKind(sid, "current_mode_update").empty());
}

}  // namespace
}  // namespace pelmo::acp
