// The agent's background jobs: the start-up refresh, the per-turn review in
// the turn envelope, and kills, against a scripted background driver.
#include "pkg/agent/bg_review.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"

namespace pelmo::agent {
namespace {

using namespace testing;

// Implements both interfaces because Agent::KillBgTask finds the killer by a dynamic_cast on the
// driver; without BackgroundKiller a kill would go straight to the registry and kill_error would
// have no effect.
class ScriptedBg final : public terminal::BackgroundDriver, public terminal::BackgroundKiller {
 public:
  terminal::BackgroundQuery QueryBackground(const kit::Context&, std::string_view id, int, int) const override {
    // Queries come from several threads: one refresh asks up to four jobs at once, and the
    // start-up refresh may overlap a turn's.
    std::lock_guard lock(mu);
    ++query_count;
    auto it = answers.find(std::string(id));
    // An id with no scripted answer counts as still running, so a test scripts only the jobs whose
    // state matters to it.
    if (it == answers.end()) return {"running", "", std::nullopt, std::nullopt};
    return it->second;
  }
  terminal::BackgroundStart StartBackground(const kit::Context&, std::string_view,
                                            const terminal::RunOpts&) const override {
    return {};
  }
  errs::Status KillBackground(const kit::Context&, std::string_view id) const override {
    std::lock_guard lock(mu);
    killed.emplace_back(id);
    if (kill_error) return errs::Fail(errs::Errorf("{}", *kill_error));
    return {};
  }
  void Answer(const std::string& id, terminal::BackgroundQuery q) {
    std::lock_guard lock(mu);
    answers[id] = std::move(q);
  }

  mutable std::mutex mu;
  std::map<std::string, terminal::BackgroundQuery> answers;
  mutable int query_count = 0;
  mutable std::vector<std::string> killed;
  std::optional<std::string> kill_error;
};

class BgReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<ScriptedClient>("main");
    ServeClients("scripted-bg", {{"main", client_}});
    cfg_ = ScriptedConfig("scripted-bg");
    reg_ = bgtask::NewRegistry();
  }

  // Overwrites the session, registry and (with a driver) driver fields of the given options. The
  // registry is shared with the fixture, so jobs may be registered before or after the agent
  // exists. Without a driver both the start-up refresh and the turn's queries are skipped.
  std::shared_ptr<Agent> Make(bool with_driver = true, Options o = {}) {
    o.session_id = "S";
    o.bg_tasks = reg_;
    if (with_driver) o.bg_driver = bg_;
    return NewAgent(cfg_, dir_.path(), std::move(o));
  }

  // The defaults make a shell job of the agent's own session. An empty session makes a job of no
  // session, which the agent also sees; a different one hides it.
  void Running(const std::string& id, const std::string& session = "S", std::string kind = "") {
    bgtask::Task t;
    t.id = id;
    t.command = "cmd " + id;
    t.session_id = session;
    t.kind = std::move(kind);
    reg_->Register(t);
  }
  bgtask::Task Get(const std::string& id) {
    for (auto& t : reg_->Snapshot()) {
      if (t.id == id) return t;
    }
    // A default Task has the status running, so without this failure a check that a missing job is
    // still running would pass.
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // Every text the model was sent in the last request.
  std::string LastRequestText() {
    // Covers the system text and all messages of the request, so a check that some text is absent
    // also fails if an earlier turn's envelope is sent again.
    auto reqs = client_->Requests();
    if (reqs.empty()) return "";
    std::string out = reqs.back().system;
    for (const auto& m : reqs.back().messages) {
      for (const auto& b : m.content) out += b.text;
    }
    return out;
  }
  void Turn(Agent& a) {
    auto ch = a.Run(kit::Context::Background(), Input{"hello"});
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next line.
    ASSERT_TRUE(ch.has_value());
    EXPECT_TRUE(Collect(*ch).closed);
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<ScriptedClient> client_;
  std::shared_ptr<bgtask::Registry> reg_;
  std::shared_ptr<ScriptedBg> bg_ = std::make_shared<ScriptedBg>();
};

TEST(RenderBgReminderTest, Cases) {
  bgtask::Event failed{"sess_f", "failed", {}, "boom", 0};
  bgtask::Task run;
  run.id = "sess_r";
  run.command = std::string(100, 'x');
  run.started_at = std::chrono::system_clock::now();
  // Differs from the running task only in id and status, so its absence from the text below can
  // come only from the status.
  bgtask::Task done = run;
  done.id = "sess_d";
  done.status = bgtask::Status::kCompleted;

  EXPECT_EQ(RenderBgReminder({}, {done}), "") << "nothing new and nothing running";
  const std::string only_running = RenderBgReminder({}, {run, done});
  // Searching backwards from position 0 matches only at the start of the text. The expected part
  // stops before the start time, which depends on the clock and the local time zone.
  EXPECT_EQ(only_running.rfind("Currently running:\n- sess_r [running, started ", 0), 0u) << only_running;
  EXPECT_NE(only_running.find("]: " + std::string(80, 'x') + "...\n"), std::string::npos) << "commands cut to 80 bytes";
  EXPECT_EQ(only_running.find("sess_d"), std::string::npos) << "finished tasks are not listed as running";
  const std::string both = RenderBgReminder({failed}, {run});
  EXPECT_EQ(both.rfind("Events since last turn (newest issues first):\n- sess_f [failed]: boom\n\nCurrently running:\n", 0),
            0u)
      << both;
}

// A project's file may hold a thousand jobs: the reminder names a few (the
// most urgent events; the session's own running jobs, then the newest) and
// counts the rest, so a turn's request does not grow with the file.
TEST(RenderBgReminderTest, NamesAFewAndCountsTheRest) {
  const auto t0 = std::chrono::system_clock::now();
  std::vector<bgtask::Event> events;
  for (int i = 0; i < 300; ++i) events.push_back({"sess_q" + std::to_string(i), "long_running_quiet", t0, "quiet", 1});
  std::vector<bgtask::Task> tasks;
  for (int i = 0; i < 2; ++i) {
    bgtask::Task mine;
    mine.id = "sess_mine" + std::to_string(i);
    mine.command = "mine";
    mine.session_id = "S";
    // By age alone these two would lose: the planted jobs start at t0+10s to t0+1009s, so the five
    // newest are all planted. They are named only because their session matches.
    mine.started_at = t0 + std::chrono::seconds(i);  // older than the planted ones
    tasks.push_back(mine);
  }
  for (int i = 0; i < 1000; ++i) {
    bgtask::Task planted;
    planted.id = "sess_p" + std::to_string(i);
    planted.command = "planted";
    planted.started_at = t0 + std::chrono::seconds(10 + i);
    tasks.push_back(planted);
  }
  // 300 events give 10 named and 290 counted. 1002 running jobs give 5 named and 997 counted: the
  // two own jobs and the three newest planted ones, sorted again by start.
  const std::string text = RenderBgReminder(events, tasks, "S");
  EXPECT_LT(text.size(), 2000u) << text;
  EXPECT_NE(text.find("- sess_q9 [long_running_quiet]: quiet\n- ... and 290 more (bash_background_list shows every "
                      "job)\n\nCurrently running:\n- sess_mine0 ["),
            std::string::npos)
      << text;
  // The eleventh event is the first left out. The trailing space ends the id as an event line
  // does, so a longer id starting the same way would not match.
  EXPECT_EQ(text.find("sess_q10 "), std::string::npos) << text;
  size_t last = 0;
  for (const char* named : {"sess_mine0", "sess_mine1", "sess_p997", "sess_p998", "sess_p999"}) {
    const size_t at = text.find(std::string("- ") + named + " [running");
    ASSERT_NE(at, std::string::npos) << named << "\n" << text;
    EXPECT_GT(at, last) << named << ": listed by start";
    last = at;
  }
  EXPECT_TRUE(text.ends_with("]: planted\n- ... and 997 more running (bash_background_list shows them all)\n")) << text;
}

// A turn asks the driver about a bounded few of the project's running jobs
// however many there are; the others have their turn at later turns.
TEST_F(BgReviewTest, ATurnAsksAboutAFewJobsHoweverManyTheFileHolds) {
  // Registered before the agent is made, so the start-up refresh can already find them, and with
  // no session, so they count for session S too.
  for (int i = 0; i < 200; ++i) Running("sess_planted" + std::to_string(i), "");
  auto a = Make();
  Turn(*a);
  // The lock is held only for the read. Kept through the next turn, it would block the very
  // queries that turn waits for.
  const int after_one = [&] {
    std::lock_guard lock(bg_->mu);
    return bg_->query_count;
  }();
  // The start's refresh and the turn's: a few jobs each.
  EXPECT_GT(after_one, 0);
  // Two refreshes of at most 8 jobs each. No exact count is expected, since the start-up refresh
  // may not have finished.
  EXPECT_LE(after_one, 16);
  Turn(*a);
  // Declared after the agent, so it is released first. The agent's destruction waits for its
  // background tasks, and one of them may need this mutex to finish a query.
  std::lock_guard lock(bg_->mu);
  // The start's refresh runs beside the first turn and may still be asking
  // when that turn ends, so only the sum of the three is bounded.
  EXPECT_LE(bg_->query_count, 3 * 8);
  const std::string text = LastRequestText();
  EXPECT_NE(text.find("- ... and 195 more running (bash_background_list shows them all)"), std::string::npos) << text;
}

TEST_F(BgReviewTest, FinishedJobNewsReachesTheNextTurnsEnvelope) {
  auto a = Make();
  // It does not matter which refresh sees the job finish: the event stays in the registry until
  // the turn drains it for session S.
  Running("sess_done");
  Running("sess_live");
  Running("sess_other", "OTHER");
  bg_->Answer("sess_done", {"ok", "all built", std::nullopt, std::nullopt});
  Turn(*a);
  const std::string text = LastRequestText();
  EXPECT_NE(text.find("Events since last turn (newest issues first):\n- sess_done [completed]: all built\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Currently running:\n- sess_live [running"), std::string::npos) << text;
  EXPECT_EQ(text.find("sess_other"), std::string::npos) << "another session's jobs stay out";
  // The finished job can still be looked up because the turn's pruning keeps the three latest
  // finished jobs of a session, and here there is one.
  EXPECT_EQ(Get("sess_done").status, bgtask::Status::kCompleted);
  EXPECT_TRUE(Get("sess_done").notified);

  Turn(*a);
  EXPECT_EQ(LastRequestText().find("sess_done [completed]"), std::string::npos) << "news is told once";
}

// A job's last output is quoted in the news: pelmo's own secret values in
// it are masked like any tool's output.
TEST_F(BgReviewTest, TheNewsMasksPelmosSecretValues) {
  auto values = std::make_shared<config::SecretValues>();
  values->Add("tok-bg-secret-7777");
  Options o;
  o.secret_values = values;
  auto a = Make(true, std::move(o));
  Running("sess_done");
  // The secret reaches the registry unmasked as the job's output; masking is applied to the whole
  // rendered reminder, just before it goes into the turn.
  bg_->Answer("sess_done", {"ok", "TOKEN=tok-bg-secret-7777", std::nullopt, std::nullopt});
  Turn(*a);
  const std::string text = LastRequestText();
  EXPECT_NE(text.find("- sess_done [completed]: TOKEN=****7777\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-bg-secret-7777"), std::string::npos) << text;
}

TEST_F(BgReviewTest, UnknownStatesAndTransientErrorsLeaveJobsRunning) {
  Running("sess_unknown");
  Running("sess_flaky");
  Running("bg_legacy");  // no background driver can ever answer for this id
  // Answers are scripted before the agent is made, because its start-up refresh begins asking at
  // once and an unscripted bg_legacy would be reported as running.
  bg_->Answer("sess_unknown", {"unknown", "", std::nullopt, std::nullopt});
  // The status word "error" alone would mark the job failed. The accompanying driver error is
  // looked at first, and since the id is a valid one, the query fails and the job keeps its
  // status.
  bg_->Answer("sess_flaky", {"error", "", errs::Errorf("tessmux query: exit status 1"), std::nullopt});
  bg_->Answer("bg_legacy", {"", "", errs::Errorf("invalid task_id \"bg_legacy\" (expected sess_xxx or task_xxx)"),
                            std::nullopt});
  auto a = Make();
  // The start-up refresh runs on its own task.
  ASSERT_TRUE(Eventually([&] { return Get("bg_legacy").status == bgtask::Status::kFailed; }));
  EXPECT_EQ(Get("bg_legacy").last_snippet,
            "[task no longer tracked: invalid task_id \"bg_legacy\" (expected sess_xxx or task_xxx)]");
  EXPECT_EQ(Get("sess_unknown").status, bgtask::Status::kRunning);
  EXPECT_EQ(Get("sess_flaky").status, bgtask::Status::kRunning) << "a transient error says nothing about the job";

  // Asks again within the turn, so the checks after it do not depend on how far the start-up
  // refresh had got.
  Turn(*a);
  EXPECT_EQ(Get("sess_unknown").status, bgtask::Status::kRunning);
  EXPECT_EQ(Get("sess_flaky").status, bgtask::Status::kRunning);
  EXPECT_NE(LastRequestText().find("- sess_flaky [running"), std::string::npos);
}

// Sub-agents record their own ends in the registry: their news must reach the
// model also where no shell-job driver exists (no tessmux).
TEST_F(BgReviewTest, NoDriverStillReportsInProcessTasks) {
  Running("sub_1", "S", bgtask::kKindInProcess);
  // Records the end directly in the registry, as a sub-agent does, with no query involved.
  reg_->UpdateFromQuery("sub_1", bgtask::Status::kCompleted, "sub done");
  auto a = Make(false);
  Turn(*a);
  EXPECT_NE(LastRequestText().find("- sub_1 [completed]: sub done"), std::string::npos) << LastRequestText();
  EXPECT_TRUE(reg_->DrainEvents().empty()) << "the event was taken by the turn";
}

TEST_F(BgReviewTest, KillsAreOnlyCountedWhenTheyHappened) {
  auto a = Make();
  Running("sess_1");
  Running("sess_2");
  Running("sess_3", "OTHER");
  bg_->kill_error = "tessmux kill: exit status 1 (output: [ERR] kill failed: sess_1 is still running)";
  // This error does not say the session is gone, so KillBgTask returns before it reaches the
  // registry.
  EXPECT_FALSE(a->KillBgTask(kit::Context::Background(), "sess_1"));
  EXPECT_EQ(Get("sess_1").status, bgtask::Status::kRunning) << "a kill that failed marks nothing";

  // Same exit status, but the text now says the session was not found. The decision rests on the
  // wording alone, and the registry then marks the job ended.
  bg_->kill_error = "tessmux kill: exit status 1 (output: [ERR] session not found: sess_1)";
  EXPECT_TRUE(a->KillBgTask(kit::Context::Background(), "sess_1")) << "already gone counts as ended";
  bg_->kill_error.reset();
  EXPECT_EQ(a->KillAllBgTasks(kit::Context::Background()), 1) << "sess_2 only: sess_1 is done, sess_3 is not ours";
  EXPECT_EQ(Get("sess_2").status, bgtask::Status::kFailed);
  EXPECT_EQ(Get("sess_3").status, bgtask::Status::kRunning);
  // The driver now accepts any kill, so the false comes from the registry, which does not know
  // this id.
  EXPECT_FALSE(a->KillBgTask(kit::Context::Background(), "sess_nope"));
}

}  // namespace
}  // namespace pelmo::agent
