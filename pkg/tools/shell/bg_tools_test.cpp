/*
 * Checks the exact replies and error flags of the five background tools and the registry state
 * they leave behind. Most tests pair a real registry with a scripted driver: a test sets the
 * driver's next answer, calls a tool, then looks at the reply, the recorded driver calls and the
 * stored task. The final test instead takes one job through start, query, list, kill and ack over
 * a real tmux session, and its steps depend on that order because they share the job's id.
 */
#include "pkg/tools/shell/bg_tools.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/terminal/native.h"
#include "pkg/terminal/tessmux.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;

// A background driver that answers as told and records its calls.
class FakeBg final : public terminal::BackgroundDriver, public terminal::BackgroundKiller {
 public:
  // Records id, tail and wait as one string, so a test can see the values after the tool has
  // bounded them: "sess_1 0 1800" for a requested wait of 9999.
  terminal::BackgroundQuery QueryBackground(const kit::Context&, std::string_view id, int tail, int wait) const override {
    std::lock_guard lock(mu);
    queries.push_back(fmt::format("{} {} {}", id, tail, wait));
    return query;
  }
  terminal::BackgroundStart StartBackground(const kit::Context&, std::string_view command,
                                            const terminal::RunOpts& opts) const override {
    std::lock_guard lock(mu);
    // Recorded before answering, so an empty list proves that the tool never reached the driver.
    started.emplace_back(command);
    last_opts = opts;
    return start;
  }
  errs::Status KillBackground(const kit::Context&, std::string_view id) const override {
    std::lock_guard lock(mu);
    kills.emplace_back(id);
    // The message is passed as an argument, so braces in it would not be read as format fields.
    if (kill_error) return errs::Fail(errs::Errorf("{}", *kill_error));
    return {};
  }
  // Mutable because the driver interface's methods are const while the fake has to record its
  // calls; mu guards the recording.
  mutable std::mutex mu;
  mutable std::vector<std::string> queries, started, kills;
  mutable terminal::RunOpts last_opts;
  // Scripted answers stay in force until a test replaces them, so a later call in the same test
  // sees the earlier setting unless it is reset.
  terminal::BackgroundStart start;
  terminal::BackgroundQuery query;
  // Unset means that a kill succeeds.
  std::optional<std::string> kill_error;
};

// A fresh fake driver and registry per test, with an environment whose session "S" matches the
// tasks that Running registers.
struct Fixture {
  std::shared_ptr<FakeBg> bg = std::make_shared<FakeBg>();
  std::shared_ptr<bgtask::Registry> reg = bgtask::NewRegistry();
  ExecEnv env;
  Fixture() {
    env.cwd = "/work/here";
    env.session_id = "S";
  }
  // Returns a copy of the stored task. A missing id records a non-fatal failure and yields a
  // default task, so the test goes on rather than crashing.
  bgtask::Task Get(const std::string& id) {
    for (auto& t : reg->Snapshot()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // Registers a job directly, without the start tool. The status is left at its default, which the
  // tests rely on being running; an empty kind makes it a driver job.
  void Running(const std::string& id, std::string kind = "") {
    bgtask::Task t;
    t.id = id;
    t.command = "cmd " + id;
    t.kind = std::move(kind);
    t.session_id = "S";
    reg->Register(t);
  }
};

// Covers the three outcomes of a start: a job that keeps running, one that is over at once, and a
// driver error.
TEST(BgStartToolTest, RegistersRunningJobsAndReportsInstantOnes) {
  Fixture f;
  auto tool = NewBashBackgroundStartTool(f.bg, f.reg);
  EXPECT_EQ(SafetyOf(tool.get()), Safety::kBackground);
  EXPECT_EQ(Call(*tool, f.env, {{"command", "  "}}).Text(), "command required");

  // A non-empty id is what makes the tool treat the command as still running.
  f.bg->start.task_id = "sess_1";
  Result r = Call(*tool, f.env, {{"command", "npm run dev "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "task_id=sess_1\nstatus=running\nuse bash_background_query / list / kill / ack to manage it.");
  EXPECT_EQ(f.bg->started.back(), "npm run dev ") << "the command is used as given";
  // No cwd was passed, so the environment's directory is used.
  EXPECT_EQ(f.bg->last_opts.cwd, "/work/here");
  EXPECT_EQ(f.bg->last_opts.timeout, 0s);
  auto t = f.Get("sess_1");
  EXPECT_EQ(t.status, bgtask::Status::kRunning);
  EXPECT_EQ(t.kind, "");
  EXPECT_EQ(t.session_id, "S");

  // The first case has a duration but no exit code, and the expected text shows neither.
  struct Case {
    std::optional<int> exit_code;
    bool is_error;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "[completed instantly]\n--- output ---\nhello"},
      {0, false, "[completed instantly]\nexit_code=0 duration=20ms\n--- output ---\nhello"},
      {1, true, "[completed instantly]\nexit_code=1 duration=20ms\n--- output ---\nhello"},
  };
  for (const auto& c : cases) {
    // Clears the "sess_1" id set above; with it left in place the tool would take the running-job
    // path.
    f.bg->start = terminal::BackgroundStart{};
    f.bg->start.output = "hello\n\n";
    f.bg->start.exit_code = c.exit_code;
    f.bg->start.duration = 20ms;
    r = Call(*tool, f.env, {{"command", "echo hello"}, {"cwd", "/x"}});
    EXPECT_EQ(r.is_error, c.is_error) << c.want;
    EXPECT_EQ(r.Text(), c.want);
  }
  // The one entry is sess_1 from the first part.
  EXPECT_EQ(f.reg->Snapshot().size(), 1u) << "instant commands are not registered";

  f.bg->start = terminal::BackgroundStart{};
  f.bg->start.error = errs::Errorf("tessmux start: boom");
  EXPECT_EQ(Call(*tool, f.env, {{"command", "x"}}).Text(), "start: tessmux start: boom");
}

// The job runs in bash's shell, behind bash's guard: a destructive command
// starts only once the model confirms it.
TEST(BgStartToolTest, ADestructiveCommandStartsOnlyWhenConfirmed) {
  Fixture f;
  auto tool = NewBashBackgroundStartTool(f.bg, f.reg);
  // An id is set so that the confirmed call further down counts as started and returns no error.
  f.bg->start.task_id = "sess_1";
  Result held = Call(*tool, f.env, {{"command", "rm -rf ~/"}});
  EXPECT_TRUE(held.is_error);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(held.Text().rfind("[DESTRUCTIVE COMMAND BLOCKED] pattern matched: \"rm -rf <catastrophic-target>\"", 0),
            0u)
      << held.Text();
  EXPECT_TRUE(f.bg->started.empty()) << "the job was started";
  EXPECT_FALSE(Call(*tool, f.env, {{"command", "rm -rf ~/"}, {"confirm_destructive", true}}).is_error);
  // Exactly one entry: the held call added none. The fake only stores the string, so the command
  // is never run.
  EXPECT_EQ(f.bg->started, std::vector<std::string>{"rm -rf ~/"});
}

// One job goes through a series of driver answers. The order matters: the "error" answer marks it
// failed in the registry, which is what the following no-wait check needs.
TEST(BgQueryToolTest, DriverAnswersUpdateTheRegistry) {
  Fixture f;
  auto tool = NewBashBackgroundQueryTool(f.bg, f.reg);
  f.Running("sess_1");

  f.bg->query = {"running", "half way\n", std::nullopt, std::nullopt};
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}, {"tail_lines", 5}}).Text(),
            "status=running\n--- output ---\nhalf way");
  // The tail count is passed through, and a wait that was not given is 0.
  EXPECT_EQ(f.bg->queries.back(), "sess_1 5 0");

  // Unknown: shown as such, the registry keeps the job running.
  f.bg->query = {"unknown", "", std::nullopt, std::nullopt};
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}}).Text(), "status=unknown\n(no output yet)");
  EXPECT_EQ(f.Get("sess_1").status, bgtask::Status::kRunning);
  // The empty output of the unknown answer did not overwrite the earlier snippet.
  EXPECT_EQ(f.Get("sess_1").last_snippet, "half way\n");

  // A tail of a longer output says what it left out.
  f.bg->query = {"running", "line 9\nline 10\n", std::nullopt, std::nullopt, {8, "/jobs/sess_1/output.log"}};
  // Eight lines left out and two shown make up the ten-line output; the path in the note is the
  // one the driver supplied.
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}, {"tail_lines", 2}}).Text(),
            "status=running\n--- output ---\n[8 earlier lines left out; the last 2 follow. Full output: "
            "/jobs/sess_1/output.log]\nline 9\nline 10");

  f.bg->query = {"error", "boom", std::nullopt, 7};
  // The registry still has the job as running here, so the wait is only lowered to 1800, not
  // dropped.
  Result r = Call(*tool, f.env, {{"task_id", "sess_1"}, {"wait_seconds", 9999}});
  EXPECT_FALSE(r.is_error) << "a failed job is not a failed query";
  EXPECT_EQ(r.Text(), "status=error exit_code=7\n--- output ---\nboom");
  EXPECT_EQ(f.bg->queries.back(), "sess_1 0 1800") << "the wait is bounded";
  EXPECT_EQ(f.Get("sess_1").status, bgtask::Status::kFailed);

  // The previous answer recorded a failure, so the requested 600 seconds become 0.
  Call(*tool, f.env, {{"task_id", "sess_1"}, {"wait_seconds", 600}});
  EXPECT_EQ(f.bg->queries.back(), "sess_1 0 0") << "no wait for a finished job";

  f.bg->query = {"", "", errs::Errorf("invalid task_id \"bg_1\" (expected sess_xxx or task_xxx)"), std::nullopt};
  r = Call(*tool, f.env, {{"task_id", "bg_1"}});
  EXPECT_TRUE(r.is_error);
  // The trailing newline separates the message from the driver's output, which is empty here.
  EXPECT_EQ(r.Text(), "query failed: invalid task_id \"bg_1\" (expected sess_xxx or task_xxx)\n");

  // Without a driver, an id the registry does not know ends in the "not found" answer.
  auto no_driver = NewBashBackgroundQueryTool(nullptr, f.reg);
  r = Call(*no_driver, f.env, {{"task_id", "sess_9"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("task \"sess_9\" not found: no live in-process task", 0), 0u) << r.Text();
}

TEST(BgQueryToolTest, InProcessWaitEndsOnNewOutput) {
  Fixture f;
  auto tool = NewBashBackgroundQueryTool(f.bg, f.reg);
  f.Running("sub_1", bgtask::kKindInProcess);
  // Sets the snippet the query starts from, so that only the added l4 counts as news.
  f.reg->UpdateFromQuery("sub_1", std::nullopt, "l1\nl2\nl3\n");
  std::thread writer([&] {
    // Gives the query time to take its starting snippet. The change then lands before the first
    // 500 ms poll ends, so the query should return after about one tick.
    std::this_thread::sleep_for(300ms);
    f.reg->UpdateFromQuery("sub_1", std::nullopt, "l1\nl2\nl3\nl4\n");
  });
  const auto t0 = std::chrono::steady_clock::now();
  Result r = Call(*tool, f.env, {{"task_id", "sub_1"}, {"wait_seconds", 60}, {"tail_lines", 2}});
  writer.join();
  // Half the requested 60 seconds: generous for a slow machine, yet still proof that the wait
  // ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "returns on new output, not after the full wait";
  // The two-line tail is cut from the new four-line snippet, not from the one the query began
  // with.
  EXPECT_EQ(r.Text(), "status=running\n--- output ---\nl3\nl4");
  EXPECT_TRUE(f.bg->queries.empty()) << "in-process jobs never reach the driver";
}

TEST(BgListToolTest, EntriesAgesAndCuts) {
  Fixture f;
  auto tool = NewBashBackgroundListTool(f.reg);
  EXPECT_EQ(Call(*tool, f.env, json::object()).Text(), "(no background tasks)");
  bgtask::Task t;
  t.id = "sess_1";
  t.command = std::string(100, 'c');
  // That is 3725.9 seconds. The expected 1h2m5s shows that the fraction is dropped; rounding would
  // give 1h2m6s.
  t.started_at = std::chrono::system_clock::now() - std::chrono::milliseconds(3725900);
  t.last_snippet = "a\nb  ";
  t.session_id = "S";
  f.reg->Register(t);
  // The same job under another session, which must not appear in the list.
  bgtask::Task other = t;
  other.id = "sess_2";
  other.session_id = "OTHER";
  f.reg->Register(other);
  bgtask::Task done = t;
  done.id = "sess_3";
  done.command = "ls";
  // With an empty snippet the entry has no "last:" line.
  done.last_snippet = "";
  done.SetStatusWord("completed");
  f.reg->Register(done);

  Result r = Call(*tool, f.env, json::object());
  // The 100-byte command is cut to 80 bytes plus the marker, and the newline and trailing blanks
  // of the snippet are gone.
  EXPECT_EQ(r.Text(), "- sess_1 [running, 1h2m5s old, disp=unknown] " + std::string(80, 'c') +
                          "...\n  last: a b\n- sess_3 [completed, 1h2m5s old, disp=unknown] ls\n");
  EXPECT_EQ(Call(*tool, f.env, {{"running_only", true}}).Text().find("sess_3"), std::string::npos);
  EXPECT_EQ(Call(*NewBashBackgroundListTool(nullptr), f.env, json::object()).Text(),
            "(background tasks not enabled — driver lacks BackgroundDriver capability)");
}

// Goes through the kill outcomes one by one. The scripted kill_error carries over from step to
// step until it is reset or replaced.
TEST(BgKillToolTest, KillsOnlyWhatReallyEnded) {
  Fixture f;
  auto tool = NewBashBackgroundKillTool(f.bg, f.reg);
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", ""}}).Text(), "task_id required");

  f.Running("sess_1");
  Result r = Call(*tool, f.env, {{"task_id", "sess_1"}});
  EXPECT_EQ(r.Text(), "killed sess_1");
  // A job that was killed is stored as failed, not as completed.
  EXPECT_EQ(f.Get("sess_1").status, bgtask::Status::kFailed);

  // A kill that did not happen is reported as such and changes nothing.
  f.Running("sess_2");
  // An error that does not say the session is gone, so the tool has to assume that the process
  // lives on.
  f.bg->kill_error = "tessmux kill: exit status 1 (output: [ERR] kill failed: sess_2 is still running)";
  r = Call(*tool, f.env, {{"task_id", "sess_2"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("driver kill failed: ", 0), 0u);
  EXPECT_EQ(f.Get("sess_2").status, bgtask::Status::kRunning);

  // Already gone: its real outcome is recorded, then it is acknowledged.
  f.Running("sess_3");
  f.bg->kill_error = "tessmux kill: exit status 1 (output: [ERR] SESSION NOT FOUND)";
  // The tool asks for this outcome once the kill reports a missing session; "ok" is then stored as
  // completed, and the kill mark that follows does not replace it.
  f.bg->query = {"ok", "finished fine", std::nullopt, std::nullopt};
  r = Call(*tool, f.env, {{"task_id", "sess_3"}});
  EXPECT_EQ(r.Text(), "killed sess_3 (was already terminated by the system)");
  EXPECT_EQ(f.Get("sess_3").status, bgtask::Status::kCompleted);
  EXPECT_EQ(f.Get("sess_3").disposition, "acknowledged");

  // Unknown to the registry: ended by the driver says so; not ended is an error.
  f.bg->kill_error.reset();
  r = Call(*tool, f.env, {{"task_id", "sess_x"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "killed sess_x (it was not in the background-task registry)");
  // The session is gone and the registry does not know the id either, so there is nothing to claim
  // as killed.
  f.bg->kill_error = "session not found";
  r = Call(*tool, f.env, {{"task_id", "sess_y"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "unknown task_id: sess_y");

  // In-process jobs are cancelled through the registry.
  bool cancelled = false;
  f.Running("sub_1", bgtask::kKindInProcess);
  f.reg->RegisterCancel("sub_1", [&] { cancelled = true; });
  // The driver is still set to fail its kills, so success here shows that the in-process path does
  // not use it.
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sub_1"}}).Text(), "killed sub_1 (in-process task cancelled)");
  EXPECT_TRUE(cancelled);

  // Without a driver nothing reaches the process, and the answer says so.
  f.Running("sess_old");
  r = Call(*NewBashBackgroundKillTool(nullptr, f.reg), f.env, {{"task_id", "sess_old"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text().rfind("stopped tracking sess_old: no background driver", 0), 0u) << r.Text();
  EXPECT_EQ(f.Get("sess_old").status, bgtask::Status::kFailed);
}

TEST(BgAckToolTest, Dispositions) {
  Fixture f;
  auto tool = NewBashBackgroundAckTool(f.reg);
  f.Running("sess_1");
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}, {"disposition", "keep_running"}}).Text(),
            "ack sess_1 with disposition=keep_running");
  EXPECT_EQ(f.Get("sess_1").disposition, "keep_running");
  EXPECT_TRUE(f.Get("sess_1").notified);
  // The earlier keep_running is an accepted word; "keep" is not, as there is no prefix matching.
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}, {"disposition", "keep"}}).Text(), "invalid disposition: keep");
  // With no disposition given, the default applies, even over the keep_running set before.
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", "sess_1"}}).Text(), "ack sess_1 with disposition=acknowledged");
  EXPECT_EQ(Call(*tool, f.env, {{"task_id", ""}}).Text(), "unknown task_id: ");
  EXPECT_EQ(Call(*NewBashBackgroundAckTool(nullptr), f.env, {{"task_id", "x"}}).Text(),
            "background registry unavailable");
}

// The five tools over the real tessmux of this build.
TEST(BgToolsRealTessmuxTest, StartQueryListKillAck) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  testkit::TessmuxEnv tmx(TESSMUX_BIN);
  auto driver = std::make_shared<terminal::TessmuxDriver>(TESSMUX_BIN, terminal::NewNativeDriverFor("bash", ""));
  auto reg = bgtask::NewRegistry();
  ExecEnv env;
  env.cwd = "/tmp";
  env.session_id = "S";
  auto start = NewBashBackgroundStartTool(driver, reg);
  auto query = NewBashBackgroundQueryTool(driver, reg);
  auto list = NewBashBackgroundListTool(reg);
  auto kill = NewBashBackgroundKillTool(driver, reg);
  auto ack = NewBashBackgroundAckTool(reg);

  // The long sleep keeps the job alive through the query and list calls until the kill ends it.
  Result r = Call(*start, env, {{"command", "echo serving; sleep 300"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  // "task_id=" is 8 characters long, so the id runs from index 8 up to the first newline.
  const std::string id = r.Text().substr(8, r.Text().find('\n') - 8);
  ASSERT_EQ(id.rfind("sess_", 0), 0u) << r.Text();
  EXPECT_EQ(Call(*query, env, {{"task_id", id}}).Text(), "status=running\n--- output ---\nserving");
  EXPECT_NE(Call(*list, env, json::object()).Text().find("- " + id + " [running"), std::string::npos);
  EXPECT_EQ(Call(*kill, env, {{"task_id", id}}).Text(), "killed " + id);
  // After the kill the driver itself reports the job as ended with an error, so this does not rest
  // on the registry alone.
  EXPECT_NE(Call(*query, env, {{"task_id", id}}).Text().find("status=error"), std::string::npos);
  EXPECT_EQ(Call(*ack, env, {{"task_id", id}}).Text(), "ack " + id + " with disposition=acknowledged");

  r = Call(*start, env, {{"command", "echo quick; exit 3"}});
  EXPECT_TRUE(r.is_error);
  // Only the prefix is compared, because the measured duration differs from run to run.
  EXPECT_EQ(r.Text().rfind("[completed instantly]\nexit_code=3 duration=", 0), 0u) << r.Text();
}

}  // namespace
}  // namespace pelmo::tools::builtin
