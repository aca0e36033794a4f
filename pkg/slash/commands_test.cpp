// Each command's answers against a real agent (mock provider), the real
// session file store and a temp HOME.
#include "pkg/slash/commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/agentprofile/agentprofile.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/slash/slash_testutil.h"

namespace pelmo::slash {
namespace {

using namespace internal;
using namespace std::chrono_literals;
using testing::SlashEnv;
namespace fs = std::filesystem;

// Runs the slash commands, mostly through Handler::Handle, and checks the answer text, the action
// handed back to the front end and the state left in the agent or the store. CommandsTest works on
// real agents and a real store; ListStore and FakeContext replace a backend where a test must
// dictate its answers or failures. Calls within a test often build on each other: a goal, effort
// or toggle set by one is what the next one reports, so cases can't be reordered freely. Msg makes
// the one-block text messages that seed the histories.
llm::Message Msg(const char* role, std::string text) {
  return llm::Message{role, {llm::ContentBlock::OfText(std::move(text))}, false};
}

class CommandsTest : public SlashEnv {};

TEST_F(CommandsTest, UndoStateAndGoal) {
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  EXPECT_EQ(h.Handle("/undo", "").output, "[ok] nothing to undo");
  EXPECT_EQ(h.Handle("/state", "").output, "state=IDLE");
  // Two question and answer pairs, so dropping the last turn removes "two" and "2" together and
  // leaves 2 of 4 messages.
  a->ReplaceHistory({Msg("user", "one"), Msg("assistant", "1"), Msg("user", "two"), Msg("assistant", "2")});
  EXPECT_EQ(h.Handle("/undo", "").output, "[ok] last turn dropped");
  EXPECT_EQ(a->MessageCount(), 2u);

  // rfind with start 0 can match at the very beginning only, so comparing it with 0 is a prefix
  // test. It is used here and below where the rest of the text is not pinned.
  EXPECT_EQ(h.Handle("/goal", "").output.rfind("[ok] 未设置用户目标。", 0), 0u);
  EXPECT_EQ(h.Handle("/goal", "OFF").output, Fenced("[ok] 用户目标已设定（下一轮起每轮注入，agent 会持续围绕它、不会擅自判完）：\nOFF"));
  EXPECT_EQ(a->UserGoal(), "OFF");  // only lower-case words clear
  EXPECT_EQ(h.Handle("/goal", "").output, Fenced("当前用户目标（每轮注入，直到 /goal clear）：\nOFF"));
  // The Chinese word for clearing works as a clear word too, and leaves the agent's goal empty.
  EXPECT_EQ(h.Handle("/goal", "清除").output, "[ok] 用户目标已清除。");
  EXPECT_EQ(a->UserGoal(), "");
  // The limit is inclusive and counted in bytes: 2049 is refused and stores nothing, while 2048
  // passes below.
  EXPECT_EQ(h.Handle("/goal", std::string(2049, 'g')).output, "[error] /goal: goal too long: 2049 bytes (max 2048)");
  EXPECT_EQ(a->UserGoal(), "");
  EXPECT_EQ(h.Handle("/goal", std::string(2048, 'g')).output.rfind("```\n[ok]", 0), 0u);
  // The goal is saved with the session.
  auto snap = store_->Load(cwd_, a->SessionID());
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
}

// The table runs top to bottom against one agent, and the effort answers show old → new. That
// makes a refused value visible as one that changed nothing: after HIGH come three refusals, and
// 4096 still reports HIGH → 4096. The value is echoed and kept as typed, upper case included, and
// "extreme" is accepted although the hint does not list it.
TEST_F(CommandsTest, EffortModeAndToggles) {
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  h.default_mode = "primary-bypass";
  struct Case {
    const char* name;
    const char* arg;
    std::string want;
  } cases[] = {
      {"/effort", "", "effort=medium (use /effort low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)"},
      {"/effort", "HIGH", "[ok] effort medium → HIGH"},
      {"/effort", "raw:", "[error] invalid effort \"raw:\" (use low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)"},
      {"/effort", "0", "[error] invalid effort \"0\" (use low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)"},
      {"/effort", "-5", "[error] invalid effort \"-5\" (use low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)"},
      {"/effort", "4096", "[ok] effort HIGH → 4096"},
      {"/effort", "raw:adaptive", "[ok] effort 4096 → raw:adaptive"},
      {"/effort", "extreme", "[ok] effort raw:adaptive → extreme"},
      {"/effort", "sorta", "[error] invalid effort \"sorta\" (use low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)"},
      {"/mode", "", Fenced("current=primary-bypass\navailable: primary | primary-bypass | worker | plan")},
      {"/mode", "Plan", "[error] unknown mode \"Plan\" (use primary | primary-bypass | worker | plan)"},
      {"/show_tools", "", "show_tools=on"},
      {"/show_tools", "OFF", "[show_tools] on → off"},
      {"/show_tools", "", "show_tools=off"},
      {"/show_think", "ON", "[show_think] on → on"},
      {"/show_think", "maybe", "[error] invalid value \"maybe\" (use on|off)"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Handle(c.name, c.arg).output, c.want) << c.name << " " << c.arg;
  EXPECT_EQ(a->Effort(), "extreme");
  EXPECT_FALSE(a->ShowTools());
  // The mode change is handed back as a request: kRebuild plus the mode name tells the caller to
  // build a new agent.
  Result plan = h.Handle("/mode", "plan");
  EXPECT_EQ(plan.output, "[ok] switched to mode \"plan\" (history reset)");
  EXPECT_EQ(plan.action, Action::kRebuild);
  EXPECT_EQ(plan.mode, "plan");
  // An empty default_mode is reported as primary.
  h.default_mode = "";
  EXPECT_EQ(h.Handle("/mode", "").output, Fenced("current=primary\navailable: primary | primary-bypass | worker | plan"));
}

// The listing at the end shows what the fragments match against: alpha serves gpt-4o, gpt-4o-mini
// and claude-x, beta serves claude-x and deep/seek. A known provider is split off at the first
// slash, so "beta/deep/seek" means model "deep/seek" at beta.
TEST_F(CommandsTest, ModelSwitchesAndListing) {
  auto a = MakeAgent();  // alpha / gpt-4o
  Handler h = MakeHandler(a);
  struct Case {
    const char* arg;
    std::string out;
    Action action;
    std::string provider, model;
  } cases[] = {
      {"", "current=gpt-4o", Action::kNone, "", ""},
      {"beta/deep/seek", "[ok] model: alpha/gpt-4o → beta/deep/seek", Action::kSwitchModel, "beta", "deep/seek"},
      {"beta/", "[error] model \"beta/\" is not available", Action::kNone, "", ""},
      {"beta/gpt-4o", "[error] model \"beta/gpt-4o\" is not available", Action::kNone, "", ""},
      // An unknown provider prefix is matched as a whole name.
      {"acme/x", "[error] no model matches \"acme/x\"", Action::kNone, "", ""},
      // Exact beats substring; upper case fragments match in lower case.
      {"gpt-4o", "[ok] model: alpha/gpt-4o → alpha/gpt-4o", Action::kSwitchModel, "alpha", "gpt-4o"},
      {"MINI", "[ok] model: alpha/gpt-4o → alpha/gpt-4o-mini", Action::kSwitchModel, "alpha", "gpt-4o-mini"},
      {"seek", "[ok] model: alpha/gpt-4o → beta/deep/seek", Action::kSwitchModel, "beta", "deep/seek"},
      {"gpt", Fenced("[ambiguous] \"gpt\" matches 2 models — be more specific:\n  gpt-4o\n  gpt-4o-mini"), Action::kNone, "", ""},
  };
  // Every successful case names alpha/gpt-4o as the old model, even after an earlier switch. The
  // command returns kSwitchModel with the target and leaves the agent as it was, so these cases do
  // not affect each other.
  for (const auto& c : cases) {
    Result r = h.Handle("/model", c.arg);
    EXPECT_EQ(r.output, c.out) << c.arg;
    EXPECT_EQ(r.action, c.action) << c.arg;
    EXPECT_EQ(r.provider, c.provider) << c.arg;
    EXPECT_EQ(r.model, c.model) << c.arg;
  }
  // The current provider wins over the first one that serves the model.
  a->SetModelProvider("beta", "deep/seek");
  // Both providers serve claude-x and alpha is listed first, so beta in the answer can only come
  // from the agent's current provider.
  Result r = h.Handle("/model", "claude-x");
  EXPECT_EQ(r.provider, "beta");
  EXPECT_EQ(r.output, "[ok] model: beta/deep/seek → beta/claude-x");

  a->SetModelProvider("alpha", "claude-x");
  // The star goes by model name alone: claude-x is marked under both providers although the agent
  // is on alpha.
  EXPECT_EQ(h.Handle("/models", "").output,
            Fenced("current=claude-x\navailable:\n  gpt-4o [alpha/mock]\n  gpt-4o-mini [alpha/mock]\n* claude-x [alpha/mock]\n"
                   "* claude-x [beta/mock]\n  deep/seek [beta/mock]\n"));
}

TEST_F(CommandsTest, McpsThroughItsSeam) {
  Handler h = MakeHandler(MakeAgent());
  EXPECT_EQ(h.Handle("/mcps", "").output, "(no MCP servers connected — add [[mcp_servers]] entries to config.toml)");
  // Setting the callback after the handler was built is enough, since it is looked up when the
  // command runs. The second server has an empty version, which prints as "?", and tool names get
  // the server name and two underscores in front: "fs" and "read" give fs__read.
  h.services.mcp_info = [] {
    return std::vector<MCPServerInfo>{{"fs", "1.2", {"read", "write"}}, {"web", "", {"get"}}};
  };
  EXPECT_EQ(h.Handle("/mcps", "").output,
            Fenced("2 server(s), 3 tool(s) total\n\nfs [1.2]  tools=2\n  - fs__read\n  - fs__write\nweb [?]  tools=1\n  - web__get\n"));
}

// Ages are cut down, not rounded: 90 minutes is 1h, and 47 hours is 1d because 47 / 24 = 1. A
// negative age, as from a time stamp ahead of the clock, counts as "just now".
TEST(HumanizeAgeTest, Cuts) {
  using namespace std::chrono;
  EXPECT_EQ(HumanizeAge(-5s), "just now");
  EXPECT_EQ(HumanizeAge(59s), "just now");
  EXPECT_EQ(HumanizeAge(61s), "1m ago");
  EXPECT_EQ(HumanizeAge(90min), "1h ago");
  EXPECT_EQ(HumanizeAge(47h), "1d ago");
  EXPECT_EQ(HumanizeAge(23h + 59min), "23h ago");
}

TEST_F(CommandsTest, SessionsResumeAndFork) {
  // Listing and resuming work without an agent. With an empty store the answer is the same
  // whatever id is asked for.
  Handler h0 = MakeHandler(nullptr);
  EXPECT_EQ(h0.Handle("/sessions", "").output, "(no sessions for this project)");
  EXPECT_EQ(h0.Handle("/resume", "anything").output, "(no sessions for this project)");

  auto a = MakeAgent("abc-111");
  // The blanks around the question are there to be trimmed: the list below shows "first question"
  // straight after the count.
  a->ReplaceHistory({Msg("user", "  first question  "), Msg("assistant", "x")});
  a->PersistSession();
  auto b = MakeAgent("abd-222");
  // 120 letters overrun the room for a description, so the list shows 80 of them and "...".
  b->ReplaceHistory({Msg("user", std::string(120, 'q'))});
  b->PersistSession();
  Handler h = MakeHandler(a);

  const std::string list = h.Handle("/sessions", "").output;
  // The two sessions are saved moments apart, so each row is searched for on its own and their
  // order is left open. The star marks the session of the handler's agent.
  EXPECT_NE(list.find("* abc-111  just now  2 msgs  first question\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  abd-222  just now  1 msgs  " + std::string(80, 'q') + "...\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\nUse /resume <id> to switch (prefix match also works).\n```"), std::string::npos);
  EXPECT_EQ(h.Handle("/resume", "").output, list);

  // Both ids start with "ab", so nothing is chosen and the action stays kNone; guessing here would
  // switch the user to the wrong session.
  Result amb = h.Handle("/resume", "ab");
  EXPECT_EQ(amb.action, Action::kNone);
  EXPECT_TRUE(amb.output.find("[ambiguous] \"ab\" matches 2 sessions:\n  ") != std::string::npos) << amb.output;
  Result one = h.Handle("/load", "ABD");  // prefix in other letter case
  EXPECT_EQ(one.output, "[ok] resuming session abd-222");
  EXPECT_EQ(one.action, Action::kRebuild);
  // Resuming works like a mode change: the answer carries the full id, not the typed prefix, for
  // the caller to rebuild with.
  EXPECT_EQ(one.session_id, "abd-222");
  EXPECT_EQ(h.Handle("/resume", "zzz").output, "[error] no session matches \"zzz\"");

  Result fork = h.Handle("/fork", "");
  // An assert, since the lines below load and reopen the session by this id.
  ASSERT_EQ(fork.action, Action::kRebuild) << fork.output;
  EXPECT_NE(fork.session_id, "abc-111");
  EXPECT_EQ(fork.output, "[ok] 已 fork 出新会话 " + fork.session_id + "（带入当前聊天记录，原会话保持不变）");
  auto copy = store_->Load(cwd_, fork.session_id);
  ASSERT_TRUE(copy.has_value());
  // The fork is in the store with both messages by the time the command returns, so the caller can
  // rebuild from its id at once.
  EXPECT_EQ(copy->messages.size(), 2u);
  // Resuming the copy through a rebuilt agent brings the history back.
  auto resumed = MakeAgent(fork.session_id);
  EXPECT_EQ(resumed->MessageCount(), 2u);
}

// A store that lists what the test gives it.
class ListStore final : public session::Store {
 public:
  std::vector<session::Summary> list;
  errs::Status Delete(const std::string&, const std::string&) override { return {}; }
  bool IsKnown(const std::string&, const std::string&) override { return false; }
  errs::Result<std::vector<session::Summary>> List(const std::string&) override {
    // Checked before the list is used, so a test can turn on the failure late without emptying its
    // sessions.
    if (fail) return errs::Fail(errs::Errorf("disk gone"));
    return list;
  }
  errs::Result<session::Snapshot> Load(const std::string&, const std::string&) override {
    return errs::Fail(errs::Errorf("no"));
  }
  errs::Status Register(const std::string&, const std::string&) override { return {}; }
  errs::Status Save(const session::Snapshot&) override { return {}; }
  bool fail = false;
};

TEST(SessionListTest, DescriptionsAgesAndErrors) {
  auto store = std::make_shared<ListStore>();
  // One reference time for all entries. The command reads the clock a little later, so the ages
  // are chosen to print the same after a short delay: 90 minutes still reads 1h.
  const auto now = std::chrono::system_clock::now();
  // Adds one summary with a fixed count of 3 messages. The title is preferred as the description,
  // then the first message, then "(no description)"; s1 to s3 below take these in turn.
  auto add = [&](std::string id, std::string title, std::string first, std::chrono::minutes age) {
    session::Summary s;
    s.meta.session_id = std::move(id);
    s.meta.title = std::move(title);
    s.meta.first_user_message = std::move(first);
    s.meta.updated_at = now - age;
    s.message_count = 3;
    store->list.push_back(s);
  };
  add("s1", "  Title  ", "first", std::chrono::minutes(90));
  // A title of blanks counts as empty, so the first message is shown, trimmed.
  add("s2", "   ", " first msg ", std::chrono::minutes(47 * 60));
  add("s3", "", "", std::chrono::minutes(5));
  // 99 letters, then é and 中, make 101 characters. The cut falls after 100 of them and not inside
  // a character: é stays whole although it takes two bytes, and 中 gives way to "...".
  add("s4", std::string(99, 'a') + "é中", "", std::chrono::minutes(0));
  Handler h;
  h.sessions = store;
  h.cwd = "/p";
  EXPECT_EQ(h.Handle("/sessions", "").output,
            Fenced("  s1  1h ago  3 msgs  Title\n  s2  1d ago  3 msgs  first msg\n  s3  5m ago  3 msgs  (no description)\n"
                   "  s4  just now  3 msgs  " + std::string(99, 'a') + "é...\n\nUse /resume <id> to switch (prefix match also works)."));
  // Load fails for every id in ListStore, yet the resume succeeds, so choosing a session needs
  // nothing but the listing.
  EXPECT_EQ(h.Handle("/resume", "s1").session_id, "s1");  // exact beats the prefix of nothing else
  store->fail = true;
  EXPECT_EQ(h.Handle("/sessions", "").output, "[error] /sessions: disk gone");
  EXPECT_EQ(h.Handle("/resume", "s1").output, "[error] /resume list: disk gone");
}

TEST_F(CommandsTest, AgentProfiles) {
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  const std::string cur = h.Handle("/agent", "").output;
  EXPECT_EQ(cur.rfind("```\ncurrent agent: default (", 0), 0u) << cur;
  EXPECT_NE(cur.find("Try /agent list /agent show <id> /agent use <id>.\n```"), std::string::npos);

  const std::string show = h.Handle("/agent", "show default").output;
  EXPECT_EQ(show.rfind("```\nid:             default\n", 0), 0u) << show;
  EXPECT_NE(show.find("--- soul ---\n"), std::string::npos);
  EXPECT_EQ(h.Handle("/agent", "show").output, "[error] /agent show <id>");
  EXPECT_EQ(h.Handle("/agent", "use").output, "[error] /agent use <id>");
  EXPECT_EQ(h.Handle("/agent", "drop x").output, "[error] unknown /agent subcommand \"drop\" (try list / show / use)");
  // The text after the prefix comes from the profile lookup, so it is not pinned here.
  EXPECT_EQ(h.Handle("/agent", "show nosuch").output.rfind("[error] /agent show: ", 0), 0u);

  // A project profile without a model keeps the model.
  const fs::path dir = fs::path(cwd_) / "agents" / "reviewer";
  // The profile is written after the agent and the handler exist, and the commands below still
  // find it: no restart is needed for a new directory under agents/.
  fs::create_directories(dir);
  testkit::WriteFile(dir / "agent.toml", "name = \"Reviewer\"\ndescription = \"reads code\"\n");
  testkit::WriteFile(dir / "soul.md", "You review.");
  a->ReplaceHistory({Msg("user", "keep me")});
  // Unlike /mode, a profile is applied to the running agent: the action is kNone, the seeded
  // message survives and the model stays gpt-4o.
  Result use = h.Handle("/agent", "use reviewer");
  EXPECT_EQ(use.output, "[ok] agent: default → reviewer (history preserved)");
  EXPECT_EQ(use.action, Action::kNone);
  EXPECT_EQ(a->MessageCount(), 1u);
  EXPECT_EQ(a->CurrentModelSelection().model, "gpt-4o");
  const std::string list = h.Handle("/agent", "list").output;
  EXPECT_NE(list.find("* reviewer            reads code  ["), std::string::npos) << list;
  EXPECT_NE(list.find("  default           "), std::string::npos) << list;
}

TEST_F(CommandsTest, ContextReport) {
  auto a = MakeAgent();
  a->ReplaceHistory({Msg("user", "hello there"), Msg("assistant", "hi")});
  Handler h = MakeHandler(a);
  const std::string r = h.Handle("/context", "ignored").output;
  // Nothing changes the agent between the report and this call, so both see the same history and
  // the token count can be compared exactly.
  const auto st = a->ContextBreakdown();
  EXPECT_EQ(r.rfind("Context Usage\n\nModel:  gpt-4o\nTokens: ~", 0), 0u) << r;
  EXPECT_NE(r.find("| Category              |   Tokens | Percentage |\n"), std::string::npos);
  EXPECT_NE(r.find(fmt::format("| Messages (compressed) | {:>8} |", st.messages_tokens)), std::string::npos) << r;
  // No memory store, cold entries, skills or MCP: the report ends after the memory rows.
  EXPECT_TRUE(r.size() > 40 && r.substr(r.size() - 40).find("| project |       0 |     0 | (unset)\n") != std::string::npos) << r;
  // A path under home gets "~" in place of the home part, others stay whole. The empty cases are
  // separate: an empty path prints "(unset)", while an empty home must not shorten anything.
  EXPECT_EQ(ShortPath(home_ + "/.pelmo/memory", home_), "~/.pelmo/memory");
  EXPECT_EQ(ShortPath("/elsewhere", home_), "/elsewhere");
  EXPECT_EQ(ShortPath("", home_), "(unset)");
  EXPECT_EQ(ShortPath("/x", ""), "/x");
}

// A context manager that records what it was asked and answers as told.
class FakeContext final : public ContextManager {
 public:
  errs::Result<CompactReport> CompactNow(const kit::Context& ctx) override {
    // Noted for the check that /compact passes a context with a time limit.
    had_deadline = ctx.Deadline().has_value();
    return compact;
  }
  errs::Result<ClassifyReport> ClassifyNow(const kit::Context&) override { return classify; }
  errs::Result<AutoCompactStatus> SetAutoCompact(const std::string& spec) override {
    // One spec is set aside to fail, so the error path can be reached without a model whose window
    // is unknown.
    if (spec == "80%") return errs::Fail(errs::Errorf("cannot resolve \"80%\": context window unknown"));
    // "0.5" plays a spec that comes out as zero, which means off; any other accepted spec gets a
    // threshold of 256000, whatever it says.
    auto_compact = {spec == "0.5" ? "0" : spec, spec == "0.5" ? 0 : 256000, 0};
    return auto_compact;
  }
  AutoCompactStatus GetAutoCompact() override { return auto_compact; }
  int64_t KeepRecentTurns() override { return keep; }
  int64_t SetKeepRecentTurns(int64_t n) override {
    // Follows the rule the commands report: below 1 is off and stored as 0, and 1 or 2 is raised
    // to the floor of 3.
    keep = n < 1 ? 0 : std::max<int64_t>(n, 3);
    return keep;
  }
  errs::Result<CompactReport> compact = CompactReport{};
  errs::Result<ClassifyReport> classify = ClassifyReport{};
  AutoCompactStatus auto_compact;
  int64_t keep = 0;
  bool had_deadline = false;
};

TEST_F(CommandsTest, CompactionCommandsThroughTheSeam) {
  Handler h = MakeHandler(MakeAgent());
  // No context manager is set at this point, so the commands have to say so instead of calling
  // through a null pointer.
  EXPECT_EQ(h.Handle("/keep-recent", "5").output, "[error] /keep-recent is not available in this build (no context management)");
  EXPECT_EQ(h.Handle("/classify", "").output, "[error] /classify is not available in this build (no context management)");
  auto fake = std::make_shared<FakeContext>();
  h.services.context = fake;

  CompactReport cr;
  // The figures are chosen so the printed sums can be checked by hand: 2 + 3 + 4 turns make 9, 40
  // - 30 messages give Δ 10, and 9000 - 4000 bytes give Δ 5000. The refused count is left at its
  // default and prints as 0.
  cr.duration_ms = 12;
  cr.turns_total = 9;
  cr.turns_dropped = 2;
  cr.turns_summarized = 3;
  cr.turns_kept = 4;
  cr.messages_before = 40;
  cr.messages_after = 30;
  cr.bytes_before = 9000;
  cr.bytes_after = 4000;
  cr.recent_guard_relaxed = true;
  cr.briefer_error = "timeout";
  fake->compact = cr;
  // The compaction still answers [ok] with a briefer error set; the failure gets a line of its own
  // at the end.
  EXPECT_EQ(h.Handle("/compact", "").output,
            "[ok] /compact done in 12ms\n  turns: 9 total → 2 dropped, 3 summarized, 4 kept, 0 refused\n"
            "  messages: 40 → 30 (Δ 10)\n  bytes:    9000 → 4000 (Δ 5000)\n"
            "  recent-turn guard: RELAXED (death-loop ceiling exceeded)\n"
            "  briefer: FAILED — timeout (existing recap preserved)\n");
  EXPECT_TRUE(fake->had_deadline);
  // Replaces the stored report with an error, which drops the figures above: a failed call prints
  // the error and nothing else.
  fake->compact = errs::Fail(errs::Errorf("context canceled"));
  EXPECT_EQ(h.Handle("/compact", "").output, "[error] compact: context canceled");

  ClassifyReport rep;
  rep.passes = 1;
  rep.stop_reason = "converged";
  rep.turn_limit = 6;
  fake->classify = rep;
  // One pass is written in the singular, two in the plural. The turn limit of 6 reads as "last 6
  // turns" here and as "earliest 6 turns" once old_batch_mode is set.
  const std::string one = h.Handle("/classify", "").output;
  EXPECT_NE(one.find("(1 pass, stop=converged)"), std::string::npos) << one;
  EXPECT_NE(one.find("per-block clip 0 bytes, last 6 turns)"), std::string::npos) << one;
  rep.passes = 2;
  rep.old_batch_mode = true;
  fake->classify = rep;
  const std::string two = h.Handle("/classify", "").output;
  EXPECT_NE(two.find("(2 passes, stop=converged)"), std::string::npos);
  EXPECT_NE(two.find("earliest 6 turns (+ current pinned, old-batch mode)"), std::string::npos);
  // The pass count and the mode are still filled in from before, so this also shows that skipped
  // outranks them and only the reason is printed.
  rep.skipped = true;
  rep.skip_reason = "nothing new";
  fake->classify = rep;
  EXPECT_EQ(h.Handle("/classify", "").output, "[skipped] nothing new");

  // The answer names both the 2 that was asked for and the 3 that took effect, so it has to use
  // the manager's return value. The next two lines reach the same setting through the other
  // spellings of the command.
  EXPECT_EQ(h.Handle("/keep-recent", "2").output.rfind("[ok] 上下文硬窗口设为最近 3 轮（你传了 2，已抬到下限 3），已持久化", 0), 0u);
  EXPECT_EQ(h.Handle("/keep_recent", "").output.rfind("上下文硬窗口：已开启，只发最近 3 轮。", 0), 0u);
  EXPECT_EQ(h.Handle("/keeprecent", "-3").output, "[ok] 上下文硬窗口已关闭——恢复发送全部历史（压缩态）。已持久化。");
  EXPECT_EQ(fake->keep, 0);
  EXPECT_EQ(h.Handle("/keep-recent", "five").output,
            "[error] /keep-recent: 需要整数轮数或 off（你传了 \"five\"）。用法：/keep-recent 5 | /keep-recent off");
  EXPECT_EQ(h.Handle("/auto-compact", "80%").output, "[error] cannot resolve \"80%\": context window unknown");
  // The user typed neither "off" nor 0; the answer follows the status the manager returned, whose
  // threshold is 0.
  EXPECT_EQ(h.Handle("/auto-compact", "0.5").output, "[ok] 自动压缩已关闭（设了 off）。");
  // K stands for 1000 here: the threshold of 256000 prints as 256K. The check stops before the
  // share of the window, which is not pinned.
  EXPECT_EQ(h.Handle("/auto-compact", "256K").output.rfind("[ok] 自动压缩阈值改为 256K = 256K tokens（约占窗口 ", 0), 0u);
}

TEST_F(CommandsTest, StopDisablesTasksAndEndsBackgroundWork) {
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  auto reg = std::make_shared<bgtask::Registry>();
  bool cancelled = false;
  bgtask::Task t;
  t.id = "job1";
  t.kind = bgtask::kKindInProcess;
  t.session_id = a->SessionID();
  reg->Register(t);
  // Cancelling only sets a flag, so the test can tell that the callback ran and not just that the
  // registry entry changed.
  reg->RegisterCancel("job1", [&] { cancelled = true; });
  bgtask::Task shell;
  // This task has no cancel callback, which leaves /stop no way to end it through the registry. It
  // therefore does not count: the answer below says 1 task ended, not 2.
  shell.id = "sh1";
  shell.session_id = a->SessionID();
  reg->Register(shell);
  h.bg_tasks = reg;
  h.services.stop_scheduled = [] { return 2; };
  Result r = h.Handle("/stop", "");
  EXPECT_EQ(r.action, Action::kInterrupt);
  EXPECT_EQ(r.output,
            "[ok] /stop: 已请求取消当前在跑的回合 / 定时触发，并停用 2 个定时任务（现已回到 idle）。\n"
            "  · 清掉重复的盯防任务：/schedule clear all（或 /schedule del <id> 单删）\n"
            "  · 想恢复某个任务：/schedule enable <id>\n"
            "  · 已终止 1 个在跑的后台任务（防止它们完成后又自动唤醒续命）");
  EXPECT_TRUE(cancelled);
  // A shell job is not marked killed while its process may still run.
  for (const auto& task : reg->Snapshot()) {
    if (task.id == "sh1") {
      EXPECT_EQ(task.status, bgtask::Status::kRunning);
    }
  }

  std::string killed_for;
  // Once set, this callback takes the place of the registry: the answer shows its 3, and it
  // receives the id of the agent's session.
  h.services.kill_background = [&](const kit::Context&, const std::string& sid) {
    killed_for = sid;
    return 3;
  };
  EXPECT_NE(h.Handle("/stop", "").output.find("已终止 3 个"), std::string::npos);
  EXPECT_EQ(killed_for, a->SessionID());
}

TEST_F(CommandsTest, DebugAppendsReportsAndSnapshots) {
  auto a = MakeAgent();
  a->ReplaceHistory({Msg("user", "is a<b & c>d?"), Msg("assistant", "yes")});
  Handler h = MakeHandler(a);
  const std::string def = cwd_ + "/.pelmo/debug.log";
  Result r = h.Handle("/debug", "");
  // 16 bytes is the message text alone: 13 for the question and 3 for "yes", with no JSON or
  // escapes counted.
  EXPECT_EQ(r.output, "[ok] debug report appended to " + def + " (2 msgs / 16 bytes raw)");
  std::string text = testkit::ReadFile(def);
  // A report starts with a newline before its rule, which keeps it apart from whatever the file
  // already ends with.
  EXPECT_EQ(text.rfind("\n================ ", 0), 0u);
  EXPECT_NE(text.find("===== meta =====\nsession_id   = " + a->SessionID()), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(def.c_str(), &st), 0);
  // The mask drops the file type bits. The report holds the whole conversation, so only the owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  h.Handle("/debug", "");
  EXPECT_GT(testkit::ReadFile(def).size(), text.size() + 100);  // appended, not replaced

  // -f before or after the path; a second path word is ignored.
  for (const char* arg : {"--full out/snap.json", "out/snap.json -f ignored.txt"}) {
    // The relative path is taken from the handler's working directory, and the test does not
    // create out/ itself. Both calls write to the same file, so it holds two records afterwards.
    Result f = h.Handle("/dump", arg);
    EXPECT_EQ(f.output, "[ok] full snapshot appended to " + cwd_ + "/out/snap.json (2 msgs / 16 bytes)") << arg;
  }
  EXPECT_FALSE(fs::exists(cwd_ + "/ignored.txt"));
  const std::string snap = testkit::ReadFile(cwd_ + "/out/snap.json");
  EXPECT_NE(snap.find(" (" + a->SessionID() + " @ alpha/gpt-4o) [full JSON] ================\n{\n  \"SessionID\""),
            std::string::npos) << snap;
  EXPECT_NE(snap.find("is a\\u003cb \\u0026 c\\u003ed?"), std::string::npos) << snap;
  EXPECT_EQ(snap.find('<'), std::string::npos);
  // Each record's JSON parses back.
  const size_t body = snap.find("{\n");
  // Finds the end of the first of the two records. Nested braces are indented, so a brace alone at
  // the start of a line closes the outer object. end points at the newline before it, so end + 2
  // is just past the brace and the slice runs from "{" to "}".
  const size_t end = snap.find("\n}\n", body);
  // The last argument turns exceptions off: bad JSON gives a discarded value, which the assert
  // below reports as a test failure.
  auto j = nlohmann::json::parse(snap.substr(body, end + 2 - body), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["Stats"]["TotalMessages"], 2);
  EXPECT_EQ(j["Messages"][0]["content"][0]["text"], "is a<b & c>d?");
  const std::vector<std::string> keys = {"SessionID", "State", "Provider", "Model", "Mode", "Effort", "ShowTools",
                                         "ShowThink", "MaxLoopSteps", "CreatedAt", "Stats", "Messages", "BgTasks",
                                         "ColdEntries", "ColdBytes"};
  // Each search starts where the last key was found, which checks the order of the keys as well as
  // their presence. The newline and exactly two spaces before the quote limit the match to
  // top-level keys, so a nested "Model" would not count.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t p = snap.find("\n  \"" + k + "\":", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
}

TEST_F(CommandsTest, ApprovedPlanReachesTheNextAgent) {
  auto planner = MakeAgent({}, "plan");
  planner->ReplaceHistory({Msg("user", "refactor the parser"), Msg("assistant", "looking")});
  auto next = MakeAgent({}, "primary");
  CarryApprovedPlan(*next, planner.get(), "1. split\n2. test");
  const auto msgs = next->Messages();
  // The user's request and the plan are carried over, but the planner's own reply "looking" is
  // not; it would have made three messages.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[0].content[0].text, "refactor the parser");
  EXPECT_NE(msgs[1].content[0].text.find("1. split\n2. test"), std::string::npos);
  // The two carried messages must form one turn in the manifest as well as in the history.
  EXPECT_EQ(next->TurnManifest().Turns().size(), 1u);
  // The plan is in the saved session too, so a resume keeps it.
  auto saved = store_->Load(cwd_, next->SessionID());
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->messages.size(), 2u);
  // The next turn sends it to the model.
  auto ch = next->Run(kit::Context::Background(), agent::Input{"execute the plan"});
  ASSERT_TRUE(ch.has_value());
  // Drains the events until the channel ends or stays silent for 60 seconds, so the run has
  // normally finished before the history is read.
  while (true) {
    auto ev = (*ch)->RecvFor(60s);
    if (!ev.ok()) break;
  }
  const auto after = next->Messages();
  // Two carried messages, the new input and at least one reply make four or more.
  ASSERT_GE(after.size(), 4u);
  EXPECT_NE(after[1].content[0].text.find("1. split"), std::string::npos);
}

}  // namespace
// The same commands against a real agent through AgentContextManager.
TEST_F(CommandsTest, CompactionCommandsOnARealAgent) {
  // FakeContext is left out on purpose here: the adapter and the agent must keep the rules that
  // the fake only imitates, such as the floor of 3 turns and 0 for off.
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  h.services.context = AgentContextManager(a);
  const std::string set = h.Handle("/auto-compact", "80%").output;
  // The text is checked up to the equals sign, as the tokens that 80% comes to depend on the
  // model's window.
  EXPECT_NE(set.find("[ok] 自动压缩阈值改为 80% = "), std::string::npos) << set;
  EXPECT_EQ(a->GetAutoCompactStatus().spec, "80%");
  EXPECT_EQ(h.Handle("/auto-compact", "150%").output, "[error] invalid percent \"150%\" (want 1..100, e.g. 80%)");
  EXPECT_NE(h.Handle("/keep-recent", "1").output.find("3"), std::string::npos);
  EXPECT_EQ(a->HardRecentTurns(), 3);
  EXPECT_EQ(h.Handle("/keep-recent", "off").output.rfind("[ok] ", 0), 0u);
  EXPECT_EQ(a->HardRecentTurns(), 0);
  // The agent refuses because its classifier is turned off, and its error text arrives unchanged
  // through the adapter behind the "classify: " prefix.
  EXPECT_EQ(h.Handle("/classify", "").output,
            "[error] classify: classifier disabled (Compression.ClassifierEnabled=false)");
  // A fresh session has no turns: nothing to compact, no model asked.
  EXPECT_EQ(h.Handle("/compact", "").output.rfind("[ok] /compact done in ", 0), 0u);
}

}  // namespace pelmo::slash
