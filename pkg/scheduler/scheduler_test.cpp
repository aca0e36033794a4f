#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pkg/platform/dirs.h"
#include "pkg/platform/fault_env.h"
#include "pkg/platform/owner.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::scheduler {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{(*textutil::ParseRFC3339("2026-03-01T10:00:00Z")).time_since_epoch().count()};
  TimePoint Now() const { return TimePoint{} + std::chrono::nanoseconds(ns.load()); }
  void Advance(Duration d) { ns += d.count(); }
};

struct Fixture {
  TempDir dir{"sched"};
  FakeClock clock;
  std::string path = dir.path() + "/state/scheduled_tasks.json";
  std::shared_ptr<Scheduler> s;

  explicit Fixture(bool with_file = true, platform::Env* env = nullptr) {
    Options o;
    if (with_file) o.path = path;
    o.now = [this] { return clock.Now(); };
    o.env = env;
    s = *New(std::move(o));
  }
};

Task Make(const char* kind, Duration interval = 0s) {
  Task t;
  t.kind = kind;
  t.prompt = "do the thing";
  t.interval = interval;
  return t;
}

TEST(Add, CompletesEachKindAndRefusesBadTasks) {
  Fixture f;
  {
    auto id = f.s->Add(Make(kKindLoop));
    ASSERT_TRUE(id);
    auto t = *f.s->Get(*id);
    EXPECT_EQ(t.max_runs, 1000);
    EXPECT_EQ(t.next_fire_at, t.created_at) << "a loop is due at once";
    EXPECT_TRUE(t.enabled);
    EXPECT_TRUE(id->starts_with("task_"));
  }
  {
    Task w = Make(kKindWakeup, 10min);
    w.no_agent_stop = true;
    w.max_runs = 20000;
    w.one_shot = true;
    auto t = *f.s->Get(*f.s->Add(w));
    EXPECT_EQ(t.max_runs, 9999);
    EXPECT_FALSE(t.one_shot) << "a watch repeats";
    EXPECT_EQ(t.next_fire_at, t.created_at + 10min);
  }
  {
    auto t = *f.s->Get(*f.s->Add(Make(kKindWakeup, 1min)));
    EXPECT_TRUE(t.one_shot) << "a plain wakeup fires once";
  }
  {
    auto t = *f.s->Get(*f.s->Add(Make(kKindSchedule, 1h)));
    EXPECT_EQ(t.expires_at, t.created_at + 7 * 24h);
  }
  struct Bad {
    Task task;
    const char* want;
  };
  Task runs = Make(kKindSchedule, 1h);
  runs.runs = 3;
  Task once = Make(kKindSchedule);
  once.one_shot = true;
  Task no_prompt = Make(kKindLoop);
  no_prompt.prompt.clear();
  Bad bad[] = {
      {Make(""), "task kind required"},
      {no_prompt, "task prompt required"},
      {runs, "Runs must be zero on Add"},
      {Make("cron", 1h), "unknown kind \"cron\""},
      {Make(kKindWakeup), "wakeup needs a positive Interval (delay)"},
      {once, "one-shot schedule needs a positive Interval (delay until fire)"},
      {Make(kKindSchedule, -1s), "recurring schedule needs a positive Interval"},
  };
  for (const auto& b : bad) {
    auto got = f.s->Add(b.task);
    ASSERT_FALSE(got) << b.want;
    EXPECT_EQ(got.error().Text(), b.want);
  }
  EXPECT_EQ(f.s->List().size(), 4u) << "refused tasks are not stored";
}

TEST(Add, EvictsOldDisabledTasksAtTheLimit) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(*f.s->Add(Make(kKindSchedule, 1h)));
    f.clock.Advance(1s);
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.s->Disable(ids[i], "old"));
  ASSERT_TRUE(f.s->Add(Make(kKindSchedule, 1h)));
  EXPECT_EQ(f.s->List().size(), 49u);
  EXPECT_FALSE(f.s->Get(ids[0])) << "the oldest disabled task goes";
  EXPECT_FALSE(f.s->Get(ids[1]));
  EXPECT_TRUE(f.s->Get(ids[2])) << "the ten newest disabled tasks stay";

  Fixture g;
  for (int i = 0; i < 50; ++i) {
    auto id = g.s->Add(Make(kKindSchedule, 1h));
    if (i < 5) {
      ASSERT_TRUE(g.s->Disable(*id, ""));
    }
  }
  auto full = g.s->Add(Make(kKindSchedule, 1h));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "scheduler: max jobs reached (50 enabled) — delete some first");
  EXPECT_EQ(g.s->List().size(), 50u);
}

TEST(Operations, UnknownIdsAndTheFileTheyLeave) {
  Fixture f;
  EXPECT_TRUE(f.s->Delete("task_x"));
  EXPECT_TRUE(f.s->Disable("task_x", "r"));
  EXPECT_TRUE(f.s->Rebind("task_x", "s"));
  EXPECT_TRUE(f.s->MarkFired("task_x", "r", "", false));
  EXPECT_FALSE(std::filesystem::exists(f.path)) << "changes of unknown ids write nothing";
  EXPECT_EQ(f.s->Enable("task_x").error().Text(), "task task_x not found");
  EXPECT_EQ(f.s->RunNow("task_x").error().Text(), "task task_x not found");

  auto id = *f.s->Add(Make(kKindSchedule, 1h));
  EXPECT_EQ(testkit::FileMode(f.path), 0600);
  ASSERT_TRUE(f.s->Rebind(id, "other"));
  EXPECT_EQ(f.s->Get(id)->session_id, "other");
  ASSERT_TRUE(f.s->Disable(id, "  stopped  "));
  EXPECT_EQ(f.s->Get(id)->last_result, "stopped");
  ASSERT_TRUE(f.s->Disable(id, ""));
  EXPECT_EQ(f.s->Get(id)->last_result, "stopped") << "an empty reason keeps the last result";
  f.clock.Advance(5min);
  ASSERT_TRUE(f.s->Enable(id));
  EXPECT_TRUE(f.s->Get(id)->enabled);
  EXPECT_EQ(f.s->Get(id)->next_fire_at, f.clock.Now() + 1h);
  ASSERT_TRUE(f.s->RunNow(id));
  EXPECT_EQ(f.s->Get(id)->next_fire_at, f.clock.Now());

  auto reread = New(f.path, {}, {});
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->List(), f.s->List()) << "the file holds what memory holds";
  ASSERT_TRUE(f.s->Delete(id));
  EXPECT_EQ(ReadFile(f.path), "[]");
}

TEST(MarkFired, RecordsRunsAndEndsTasks) {
  Fixture f;
  // Loop ended by its sentinel, whatever the result said.
  auto loop = *f.s->Add(Make(kKindLoop));
  ASSERT_TRUE(f.s->MarkFired(loop, "all good", "", true));
  EXPECT_FALSE(f.s->Get(loop)->enabled);
  EXPECT_EQ(f.s->Get(loop)->last_result, "loop ended: [LOOP-DONE] sentinel");

  // Loop with a run limit, back to back.
  Task limited = Make(kKindLoop);
  limited.max_runs = 3;
  auto lid = *f.s->Add(limited);
  for (int i = 0; i < 2; ++i) {
    f.clock.Advance(1s);
    ASSERT_TRUE(f.s->MarkFired(lid, "iteration", "", false));
    EXPECT_EQ(f.s->Get(lid)->next_fire_at, f.clock.Now()) << "interval 0: due again at once";
  }
  ASSERT_TRUE(f.s->MarkFired(lid, "iteration", "", false));
  EXPECT_FALSE(f.s->Get(lid)->enabled);
  EXPECT_EQ(f.s->Get(lid)->last_result, "loop ended: MaxRuns=3 reached");

  // A loop disabled while its iteration ran stays disabled.
  auto spaced_loop = *f.s->Add(Make(kKindLoop, 5min));
  ASSERT_TRUE(f.s->Disable(spaced_loop, "stopped by /loop stop"));
  ASSERT_TRUE(f.s->MarkFired(spaced_loop, "done", "", false));
  EXPECT_FALSE(f.s->Get(spaced_loop)->enabled);

  // Results are cut; errors cleared by an empty text.
  auto sched = *f.s->Add(Make(kKindSchedule, 1h));
  ASSERT_TRUE(f.s->MarkFired(sched, std::string(300, 'r'), "boom", false));
  EXPECT_EQ(f.s->Get(sched)->last_result, std::string(200, 'r') + "...");
  EXPECT_EQ(f.s->Get(sched)->last_error, "boom");
  EXPECT_EQ(f.s->Get(sched)->next_fire_at, f.clock.Now() + 1h) << "re-armed from the recorded run";
  ASSERT_TRUE(f.s->MarkFired(sched, "ok", "", false));
  EXPECT_EQ(f.s->Get(sched)->last_error, "");
  EXPECT_EQ(f.s->Get(sched)->runs, 2);

  // A watch ends at its limit, and once re-enabled fires one more time.
  Task watch = Make(kKindWakeup, 10min);
  watch.no_agent_stop = true;
  auto wid = *f.s->Add(watch);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.s->MarkFired(wid, "fired", "", false));
  EXPECT_FALSE(f.s->Get(wid)->enabled);
  EXPECT_EQ(f.s->Get(wid)->last_result, "ended: MaxRuns=100 reached");
  ASSERT_TRUE(f.s->Enable(wid));
  ASSERT_TRUE(f.s->MarkFired(wid, "fired", "", false));
  EXPECT_FALSE(f.s->Get(wid)->enabled);
  EXPECT_EQ(f.s->Get(wid)->runs, 101);
}

// Records the fires it is given; fails or throws on request.
struct Recorder {
  std::mutex mu;
  std::vector<FireEvent> fires;
  std::map<std::string, int> fail_left;  // task id -> fires to fail
  bool throw_instead = false;
  // Set: a fire it takes (but a loop's) is a turn that ends at once, and is
  // recorded as a front end records one.
  Scheduler* records = nullptr;

  OnFire Callback() {
    return [this](const kit::Context&, const FireEvent& ev) -> errs::Status {
      std::lock_guard lock(mu);
      fires.push_back(ev);
      if (fail_left[ev.task.id] > 0) {
        fail_left[ev.task.id]--;
        if (throw_instead) throw std::runtime_error("kaboom");
        return errs::Fail("inbox full");
      }
      if (records != nullptr && ev.task.kind != kKindLoop) return records->MarkFired(ev.task.id, "fired", "", false);
      return {};
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return fires.size();
  }
};

// A fire is a run once its turn has ended: until the front end records it,
// the task is held (also a one-shot, which a fire that never ends must not
// spend), and then it is re-armed or ended by its kind.
TEST(FireDueNow, FiresDueTasksAndHoldsThemUntilTheirTurnIsRecorded) {
  Fixture f;
  Recorder rec;
  f.s->SetOnFire(rec.Callback());
  auto wake = *f.s->Add(Make(kKindWakeup, 1min));
  auto sched = *f.s->Add(Make(kKindSchedule, 1h));
  auto loop = *f.s->Add(Make(kKindLoop));
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 1) << "only the loop is due at once";
  f.clock.Advance(61s);
  const TimePoint check = f.clock.Now();
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 1) << "the wakeup; the loop is held until its MarkFired";
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.fires[1].task.id, wake);
  EXPECT_EQ(rec.fires[1].now, check);
  EXPECT_EQ(rec.fires[1].task.runs, 0) << "the event shows the task before its run is recorded";
  auto w = *f.s->Get(wake);
  EXPECT_TRUE(w.enabled) << "a one-shot is not spent while its turn runs";
  EXPECT_EQ(w.runs, 0);
  EXPECT_EQ(w.next_fire_at, check + kFireHold);
  EXPECT_FALSE(w.held_by.empty()) << "the hold names this scheduler's fire slot";
  EXPECT_EQ(DecodeFile(ReadFile(f.path))->at(0), w) << "the hold is on file for other processes";
  f.clock.Advance(1s);
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0) << "a held task does not fire twice";
  ASSERT_TRUE(f.s->MarkFired(wake, "fired", "", false));  // its turn has ended
  w = *f.s->Get(wake);
  EXPECT_FALSE(w.enabled) << "a one-shot wakeup is done after one run";
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.last_result, "fired");
  EXPECT_EQ(w.held_by, "");
  auto l = *f.s->Get(loop);
  EXPECT_EQ(l.runs, 0);
  EXPECT_GT(l.next_fire_at, f.clock.Now() + 23h);
  ASSERT_TRUE(f.s->MarkFired(loop, "iteration done, re-firing", "", false));
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 1) << "a recorded loop iteration re-arms it";
  EXPECT_TRUE(f.s->Get(sched)->enabled);
}

// Due tasks whose session the front end does not have open wait without a
// write or a hand-out at each check, and after their bound are parked (as
// expired work is), so that fifty of them neither stay due forever nor
// keep new timed work out. A task whose session opens in time fires.
TEST(FireDueNow, TasksTheFrontEndCannotRunWaitUnwrittenThenAreParked) {
  TempDir dir{"sched-park"};
  FakeClock clock;
  platform::FaultEnv env;
  const std::string path = dir.path() + "/scheduled_tasks.json";
  std::set<std::string> open = {"open-session"};
  std::mutex open_mu;
  Recorder rec;
  Options o;
  o.path = path;
  o.tick = 1s;
  o.now = [&] { return clock.Now(); };
  o.env = &env;
  o.on_fire = rec.Callback();
  o.can_fire = [&](const Task& t) -> std::string {
    std::lock_guard lock(open_mu);
    return open.count(t.session_id) ? "" : "session " + t.session_id + " is not open";
  };
  auto s = *New(std::move(o));
  auto writes = [&] {
    size_t n = 0;
    for (const auto& c : env.Calls()) n += c.starts_with("rename ") && c.ends_with("-> " + path) ? 1 : 0;
    return n;
  };

  std::vector<std::string> closed;
  for (int i = 0; i < 49; ++i) {
    Task t = Make(kKindWakeup, 1s);
    t.session_id = "closed-session";
    closed.push_back(*s->Add(t));
  }
  Task late = Make(kKindWakeup, 1s);
  late.session_id = "late-session";
  const std::string late_id = *s->Add(late);
  ASSERT_FALSE(s->Add(Make(kKindWakeup, 1s))) << "the table is full";

  clock.Advance(2s);
  const size_t before = writes();
  for (int i = 0; i < kWaitTicksBeforePark; ++i) {
    EXPECT_EQ(s->FireDueNow(kit::Context()), 0) << "check " << i;
    if (i == 3) {
      auto set_open = [&](bool on) {
        std::lock_guard lock(open_mu);
        on ? (void)open.insert("late-session") : (void)open.erase("late-session");
      };
      set_open(true);
      EXPECT_EQ(s->FireDueNow(kit::Context()), 1) << "its session opened: it fires";
      ASSERT_TRUE(s->MarkFired(late_id, "fired", "", false));  // its turn ended
      set_open(false);
    }
    clock.Advance(1s);
  }
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.fires[0].task.id, late_id);
  EXPECT_EQ(writes(), before + 3) << "the wait's reason once, then the fire that ran (held, then recorded)";
  for (const auto& id : closed) {
    auto t = *s->Get(id);
    EXPECT_TRUE(t.enabled) << "waiting, not yet parked";
    EXPECT_EQ(t.last_error, "session closed-session is not open") << "a listing says why it has not run";
  }

  // The bound has passed: every waiting task is parked in one write.
  EXPECT_EQ(s->FireDueNow(kit::Context()), 0);
  EXPECT_EQ(writes(), before + 4);
  for (const auto& id : closed) {
    auto t = *s->Get(id);
    EXPECT_FALSE(t.enabled) << id;
    EXPECT_EQ(t.last_error, "session closed-session is not open");
    EXPECT_EQ(t.last_result, "parked: session closed-session is not open (waited 10s); /schedule enable " + id +
                                 " runs it again");
  }
  EXPECT_EQ(rec.Count(), 1u) << "a parked task is never handed out";
  EXPECT_EQ(s->FireDueNow(kit::Context()), 0);
  EXPECT_EQ(writes(), before + 4) << "parked tasks cost a check nothing";

  // Their places go to new work (the oldest parked ones are evicted).
  auto added = s->Add(Make(kKindWakeup, 1s));
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_TRUE(s->Enable(closed.back()));
  EXPECT_TRUE(s->Get(closed.back())->enabled) << "a parked task runs again when enabled";
}

// A front end that will never run a task (one of a session not the user's)
// parks it at the check that finds it: it is never handed out, so no
// record, on file or in memory, ever counts it as a run.
TEST(FireDueNow, ATaskTheFrontEndWillNeverRunIsParkedByTheCheckThatFindsIt) {
  TempDir dir{"sched-park-now"};
  FakeClock clock;
  Recorder rec;
  std::vector<Task> told;
  Options o;
  o.path = dir.path() + "/scheduled_tasks.json";
  o.tick = 1s;
  o.now = [&] { return clock.Now(); };
  o.on_fire = rec.Callback();
  o.can_fire = [](const Task& t) { return t.session_id == "mine" ? std::string() : "not yours"; };
  o.park_after = Duration::zero();
  o.on_parked = [&](const Task& t) { told.push_back(t); };
  auto s = *New(std::move(o));
  Task theirs = Make(kKindSchedule, 1s);
  theirs.session_id = "theirs";
  Task mine = Make(kKindSchedule, 1s);
  mine.session_id = "mine";
  const std::string theirs_id = *s->Add(theirs), mine_id = *s->Add(mine);

  clock.Advance(2s);
  EXPECT_EQ(s->FireDueNow(kit::Context()), 1);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.fires[0].task.id, mine_id);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, theirs_id);
  EXPECT_FALSE(told[0].enabled) << "told of the record as written";
  auto reread = *New(dir.path() + "/scheduled_tasks.json", 1s, nullptr);
  for (const Task& t : {*s->Get(theirs_id), *reread->Get(theirs_id)}) {
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(t.last_fired_at, TimePoint{});
    EXPECT_EQ(t.last_result, "parked: not yours; /schedule enable " + theirs_id + " runs it again");
  }
  clock.Advance(2s);
  s->FireDueNow(kit::Context());
  EXPECT_EQ(told.size(), 1u) << "told once";

  // A front end that finds such a task before any check parks it the same
  // way, due or not.
  Task later = Make(kKindSchedule, 1h);
  later.session_id = "theirs";
  const std::string later_id = *s->Add(later);
  ASSERT_TRUE(s->Park(later_id, "not yours"));
  const Task parked = *s->Get(later_id);
  EXPECT_FALSE(parked.enabled);
  EXPECT_EQ(parked.last_error, "not yours");
  EXPECT_EQ(parked.last_result, "parked: not yours; /schedule enable " + later_id + " runs it again");
  EXPECT_TRUE(s->Park("task_gone", "not yours")) << "an unknown id writes nothing";
}

TEST(FireDueNow, AFailedOrThrowingFireIsNotCountedAndFiresAgain) {
  for (bool throws : {false, true}) {
    Fixture f;
    Recorder rec;
    rec.throw_instead = throws;
    rec.records = f.s.get();
    f.s->SetOnFire(rec.Callback());
    auto wake = *f.s->Add(Make(kKindWakeup, 1min));
    auto loop = *f.s->Add(Make(kKindLoop));
    auto other = *f.s->Add(Make(kKindSchedule, 30s));
    rec.fail_left[wake] = 1;
    rec.fail_left[loop] = 1;
    f.clock.Advance(2min);
    EXPECT_EQ(f.s->FireDueNow(kit::Context()), 3) << "a failing fire does not stop the check";
    auto w = *f.s->Get(wake);
    EXPECT_EQ(w.runs, 0) << "not counted";
    EXPECT_TRUE(w.enabled) << "a one-shot that did not fire is not done";
    EXPECT_EQ(w.last_error, throws ? "OnFire panic: kaboom" : "inbox full");
    EXPECT_LE(f.s->Get(loop)->next_fire_at, f.clock.Now()) << "a loop whose fire failed is not held for a day";
    EXPECT_EQ(f.s->Get(other)->runs, 1);

    f.clock.Advance(1s);
    EXPECT_EQ(f.s->FireDueNow(kit::Context()), 2) << "both fire again at the next check";
    EXPECT_EQ(f.s->Get(wake)->runs, 1);
    EXPECT_FALSE(f.s->Get(wake)->enabled);
    EXPECT_EQ(f.s->Get(wake)->last_error, "");
  }
}

TEST(Requeue, TakesBackAFireThatNeverRan) {
  Fixture f;
  Recorder rec;
  f.s->SetOnFire(rec.Callback());
  auto wake = *f.s->Add(Make(kKindWakeup, 1min));
  auto loop = *f.s->Add(Make(kKindLoop));
  auto sched = *f.s->Add(Make(kKindSchedule, 30s));
  f.clock.Advance(2min);
  ASSERT_EQ(f.s->FireDueNow(kit::Context()), 3);
  ASSERT_TRUE(f.s->MarkFired(sched, "done", "", false));  // this one ran meanwhile
  const auto ran = *f.s->Get(sched);
  for (const auto& ev : rec.fires) ASSERT_TRUE(f.s->Requeue(ev));
  auto w = *f.s->Get(wake);
  EXPECT_EQ(w.runs, 0);
  EXPECT_TRUE(w.enabled) << "the one-shot is not spent";
  EXPECT_LE(w.next_fire_at, f.clock.Now());
  EXPECT_LE(f.s->Get(loop)->next_fire_at, f.clock.Now()) << "the loop is not held for a day";
  EXPECT_EQ(*f.s->Get(sched), ran) << "a task recorded since is left alone";
  f.clock.Advance(1s);
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 2) << "both are due again";
  auto reread = New(f.path, {}, {});
  EXPECT_EQ((*reread)->List(), f.s->List());
}

// A task changed since its fire was handed out (switched on again, made due
// by the user, fired anew, run, deleted) is no longer held by that fire:
// handing the fire back leaves it exactly as the change left it, instead
// of putting back the due time the fire found.
TEST(Requeue, LeavesATaskChangedSinceItsFireAsTheChangeLeftIt) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::string& id)> change;
  } cases[] = {
      {"switched on again", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.s->Enable(id)); }},
      {"made due by the user", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.s->RunNow(id)); }},
      {"held by a later fire",
       [](Fixture& f, const std::string& id) {
         ASSERT_TRUE(f.s->RunNow(id));
         f.clock.Advance(1min);
         ASSERT_EQ(f.s->FireDueNow(kit::Context()), 1);
       }},
      {"run", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.s->MarkFired(id, "fired", "", false)); }},
      {"deleted", [](Fixture& f, const std::string& id) { ASSERT_TRUE(f.s->Delete(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Recorder rec;
    f.s->SetOnFire(rec.Callback());
    Task once = Make(kKindSchedule, 10min);
    once.one_shot = true;
    const std::string id = *f.s->Add(once);
    f.clock.Advance(11min);
    ASSERT_EQ(f.s->FireDueNow(kit::Context()), 1);
    const FireEvent fire = rec.fires.at(0);
    f.clock.Advance(30s);
    c.change(f, id);
    const std::optional<Task> changed = f.s->Get(id);
    ASSERT_TRUE(f.s->Requeue(fire));
    EXPECT_EQ(f.s->Get(id), changed);
    auto on_file = DecodeFile(ReadFile(f.path));
    ASSERT_TRUE(on_file);
    EXPECT_EQ(on_file->empty() ? std::nullopt : std::optional<Task>(on_file->at(0)), changed) << "the file says the same";
  }
}

// A fire whose turn ran and failed, by kind: what the check recorded when it
// handed the fire out is taken back, the failure is counted with its error,
// the task comes due again after a growing delay, and after a few failures
// in a row it is disabled instead of firing at every check forever.
TEST(RecordFailure, CountsBacksOffAndDisablesAfterAFewInARow) {
  struct Case {
    const char* name;
    const char* kind;
    bool one_shot;
    bool no_agent_stop;
  } cases[] = {
      {"one-shot wakeup", kKindWakeup, false, false},
      {"persistent watch", kKindWakeup, false, true},
      {"one-shot schedule", kKindSchedule, true, false},
      {"recurring schedule", kKindSchedule, false, false},
      {"loop", kKindLoop, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Recorder rec;
    f.s->SetOnFire(rec.Callback());
    Task t = Make(c.kind, c.kind == kKindLoop ? 0s : 1min);
    t.one_shot = c.one_shot;
    t.no_agent_stop = c.no_agent_stop;
    const auto id = *f.s->Add(t);
    const Duration tick = f.s->tick();
    const struct {
      Duration wait;  // from the failure to the next try
      bool enabled;
    } rounds[] = {{tick, true}, {4 * tick, true}, {0s, false}};
    f.clock.Advance(2min);
    for (size_t i = 0; i < std::size(rounds); ++i) {
      ASSERT_EQ(f.s->FireDueNow(kit::Context()), 1) << "round " << i;
      const FireEvent ev = rec.fires.back();
      f.clock.Advance(3s);  // the turn runs
      auto got = f.s->RecordFailure(ev, "调用模型失败：status 503");
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got);
      const Task after = **got;
      EXPECT_EQ(after, *f.s->Get(id));
      EXPECT_EQ(after.runs, 0) << "a failed turn is no run";
      EXPECT_EQ(after.failures, static_cast<int64_t>(i + 1));
      EXPECT_EQ(after.last_error, "调用模型失败：status 503");
      EXPECT_EQ(after.enabled, rounds[i].enabled) << "round " << i;
      if (rounds[i].enabled) {
        EXPECT_EQ(after.next_fire_at, f.clock.Now() + rounds[i].wait) << "round " << i;
        f.clock.Advance(rounds[i].wait - 1ms);
        EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0) << "not before its delay, round " << i;
        f.clock.Advance(1ms);
      } else {
        EXPECT_EQ(after.last_result, "disabled after 3 failed fires in a row");
        f.clock.Advance(24h);
        EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0) << "a disabled task fires no more";
      }
    }
    // The user re-enables it: the count starts afresh, and a run clears it.
    ASSERT_TRUE(f.s->Enable(id));
    EXPECT_EQ(f.s->Get(id)->failures, 0);
    auto reread = New(f.path, {}, {});
    EXPECT_EQ((*reread)->List(), f.s->List()) << "the count is kept in the file";
  }
}

TEST(RecordFailure, ARunInBetweenStartsTheCountAfreshAndStaleFiresChangeNothing) {
  Fixture f;
  Recorder rec;
  f.s->SetOnFire(rec.Callback());
  const auto id = *f.s->Add(Make(kKindSchedule, 1min));
  f.clock.Advance(2min);
  ASSERT_EQ(f.s->FireDueNow(kit::Context()), 1);
  ASSERT_TRUE(f.s->RecordFailure(rec.fires.back(), "boom"));
  EXPECT_EQ(f.s->Get(id)->failures, 1);
  f.clock.Advance(f.s->tick());
  rec.records = f.s.get();  // this time the turn does its work
  ASSERT_EQ(f.s->FireDueNow(kit::Context()), 1);
  const FireEvent ran = rec.fires.back();
  EXPECT_EQ(f.s->Get(id)->failures, 0) << "this fire's turn did its work";
  EXPECT_EQ(f.s->Get(id)->runs, 1);

  // A fire handed out before a run was recorded since is stale.
  FireEvent stale = ran;
  stale.task.runs = 5;
  auto got = f.s->RecordFailure(stale, "late");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.s->Get(id)->runs, 1);
  EXPECT_EQ(f.s->Get(id)->last_error, "");
  FireEvent gone = ran;
  gone.task.id = "task_gone";
  ASSERT_TRUE(f.s->RecordFailure(gone, "late"));
  EXPECT_FALSE(*f.s->RecordFailure(gone, "late"));
}

TEST(FailureNotice, SaysWhenItFiresAgainOrThatItIsDisabled) {
  Task t;
  t.id = "task_9";
  t.failures = 1;
  t.enabled = true;
  t.last_error = "status 503";
  t.next_fire_at = std::chrono::system_clock::now();
  const std::string again = FailureNotice(t);
  EXPECT_TRUE(again.starts_with("[scheduled fire] task=task_9 failed (1 of 3 in a row): status 503\n  it fires again at "))
      << again;
  t.enabled = false;
  t.failures = 3;
  EXPECT_EQ(FailureNotice(t),
            "\n🛑 Scheduled task task_9 failed 3 times in a row and is now disabled — it will NOT fire again. Last "
            "error: status 503\nRe-enable it with /schedule enable task_9 once the cause is fixed.\n");
  // Where the turn already showed the error, it is not named again.
  EXPECT_EQ(FailureNotice(t, /*with_error=*/false),
            "\n🛑 Scheduled task task_9 failed 3 times in a row and is now disabled — it will NOT fire again.\n"
            "Re-enable it with /schedule enable task_9 once the cause is fixed.\n");
  t.enabled = true;
  t.failures = 1;
  EXPECT_TRUE(FailureNotice(t, false).starts_with("[scheduled fire] task=task_9 failed (1 of 3 in a row)\n  it fires "
                                                  "again at "));
}

TEST(FireDueNow, ExpiresWithoutFiringAndKeepsDueTasksWithoutACallback) {
  Fixture f;
  auto sched = *f.s->Add(Make(kKindSchedule, 1h));
  auto wake = *f.s->Add(Make(kKindWakeup, 1min));
  f.clock.Advance(2min);
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0) << "no callback: nothing fires";
  EXPECT_EQ(f.s->Get(wake)->runs, 0);
  EXPECT_TRUE(f.s->Get(wake)->enabled) << "still due";

  Recorder rec;
  f.s->SetOnFire(rec.Callback());
  ASSERT_TRUE(f.s->Delete(wake));
  f.clock.Advance(7 * 24h);
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0);
  EXPECT_EQ(rec.Count(), 0u) << "an expired schedule does not fire";
  EXPECT_FALSE(f.s->Get(sched)->enabled);
  EXPECT_EQ(f.s->Get(sched)->last_result, "auto-expired");
  ASSERT_TRUE(f.s->Enable(sched));
  f.clock.Advance(2h);
  EXPECT_EQ(f.s->FireDueNow(kit::Context()), 0);
  EXPECT_FALSE(f.s->Get(sched)->enabled) << "Enable does not move the expiry";
}

TEST(FireDueNow, CallbackMayCallBackIn) {
  Fixture f;
  std::shared_ptr<Scheduler> s = f.s;
  std::string seen;
  s->SetOnFire([s, &seen](const kit::Context&, const FireEvent& ev) -> errs::Status {
    seen = s->Get(ev.task.id)->prompt;
    return s->MarkFired(ev.task.id, "iteration done", "", true);
  });
  auto loop = *s->Add(Make(kKindLoop));
  EXPECT_EQ(s->FireDueNow(kit::Context()), 1);
  EXPECT_EQ(seen, "do the thing");
  EXPECT_FALSE(s->Get(loop)->enabled) << "a MarkFired during the fire is not replaced by the hold";
}

// A front end may run the fire and report back before the check that
// handed it out has returned (a turn that fails at once, a session that
// closed): what it reports is what stays, never a "fired" written after it.
TEST(FireDueNow, AnOutcomeReportedDuringTheFireIsKept) {
  struct Case {
    const char* name;
    bool one_shot;
    bool requeue;  // else RecordFailure
  } cases[] = {
      {"one-shot, the turn failed", true, false},
      {"recurring, the turn failed", false, false},
      {"one-shot, given back", true, true},
      {"recurring, given back", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::shared_ptr<Scheduler> s = f.s;
    bool reported = false;
    s->SetOnFire([s, &c, &reported](const kit::Context&, const FireEvent& ev) -> errs::Status {
      if (c.requeue) {
        reported = s->Requeue(ev).has_value();
      } else {
        auto got = s->RecordFailure(ev, "status 418");
        reported = got && *got;
      }
      return {};
    });
    Task t = Make(kKindSchedule, 1min);
    t.one_shot = c.one_shot;
    const auto id = *s->Add(t);
    f.clock.Advance(2min);
    ASSERT_EQ(s->FireDueNow(kit::Context()), 1);
    EXPECT_TRUE(reported);
    const Task now = *s->Get(id);
    EXPECT_EQ(now.runs, 0) << "a fire that did not happen is no run";
    EXPECT_TRUE(now.enabled) << "a one-shot is not spent by it";
    EXPECT_NE(now.last_result, "fired");
    EXPECT_EQ(now.failures, c.requeue ? 0 : 1);
    EXPECT_EQ(DecodeFile(ReadFile(f.path))->at(0), now) << "the file says the same";
  }
}

TEST(Persistent, ReusesAnIdenticalWatch) {
  Fixture f;
  Task w = Make(kKindWakeup, 10min);
  w.no_agent_stop = true;
  w.session_id = "s1";
  auto first = f.s->AddOrReusePersistent(w);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reused);
  const std::string before = ReadFile(f.path);
  w.max_runs = 7;  // not compared
  auto again = f.s->AddOrReusePersistent(w);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(ReadFile(f.path), before) << "a reuse writes nothing";
  w.interval = 11min;
  auto other = f.s->AddOrReusePersistent(w);
  EXPECT_FALSE(other->reused);
  EXPECT_EQ(f.s->ActivePersistentWatch("s1").has_value(), true);
  EXPECT_FALSE(f.s->ActivePersistentWatch("s2"));
  EXPECT_FALSE(f.s->ActivePersistentWatch(""));
}

TEST(Load, KeepsTheLaterDuplicateAndRefusesADamagedFile) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  ASSERT_TRUE(WriteFile(path, R"([{"id":"a","prompt":"first"},{"id":"a","prompt":"second"},{"prompt":"no id"},null])"));
  auto s = New(path, {}, {});
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->List().size(), 1u);
  EXPECT_EQ((*s)->Get("a")->prompt, "second");

  const std::string damaged = R"({"id":"a"})";
  ASSERT_TRUE(WriteFile(path, damaged));
  auto bad = New(path, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("scheduler: load " + path + ": parse " + path + ": "))
      << bad.error().Text();
  EXPECT_EQ(ReadFile(path), damaged) << "a damaged file is left as it is";

  auto missing = New(dir.path() + "/none/scheduled_tasks.json", {}, {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->List().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none")) << "nothing is written before the first change";
}

// Another account that may write the file could plant a prompt that fires
// as the user: such a file is refused, and left as it is.
TEST(Load, AFileOthersMayWriteIsRefusedAndKept) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  const std::string planted = R"([{"id":"a","prompt":"planted"}])";
  for (const mode_t mode : {0666, 0620}) {
    ASSERT_TRUE(WriteFile(path, planted));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // A group with other members (not the user's private group, through
    // which only the user could write).
    if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), 65534), 0);
    else if (mode == 0620 && platform::IsPrivateGroup(::getegid(), ::geteuid())) continue;
    auto s = New(path, {}, {});
    ASSERT_FALSE(s) << mode;
    EXPECT_NE(s.error().Text().find("writable by group or others"), std::string::npos) << s.error().Text();
    EXPECT_EQ(ReadFile(path), planted);
  }
}

TEST(Load, ADamagedFileIsMovedAsideAtTheNextWrite) {
  Fixture f;
  auto id = *f.s->Add(Make(kKindSchedule, 1h));
  ASSERT_TRUE(WriteFile(f.path, "{not json"));
  ASSERT_TRUE(f.s->Disable(id, "x"));
  auto back = New(f.path, {}, {});
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Get(id)) << "this scheduler's tasks survive the damaged file";
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path() + "/state")) {
    if (e.path().filename().string().starts_with("scheduled_tasks.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(ReadFile(e.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

// A save that breaks on the way (full disk, a short write the disk then
// refuses to finish, a failed rename) is the caller's error, leaves the file
// as the last good save wrote it and no temporary beside it; a failed Add
// is undone, a failed change stays in memory and goes out with the next
// save that works.
TEST(Save, AFailedSaveKeepsTheLastFileWholeAndIsAnError) {
  const auto cases = platform::AtomicSaveFaults("*.tmp-*", "*/scheduled_tasks.json", 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultEnv env;
    Fixture f(true, &env);
    const std::string first = *f.s->Add(Make(kKindSchedule, 1h));
    const std::string before = ReadFile(f.path);
    ASSERT_NE(before.find(first), std::string::npos);
    // Armed afresh for each save: the counts of a fault run from its Add.
    auto arm = [&] {
      env.Clear();
      for (const platform::Fault& fault : c.faults) env.Add(fault);
    };

    arm();
    auto second = f.s->Add(Make(kKindSchedule, 2h));
    EXPECT_FALSE(second) << "a save that did not happen is not a success";
    arm();
    auto disabled = f.s->Disable(first, "stop");
    EXPECT_FALSE(disabled);
    EXPECT_EQ(ReadFile(f.path), before);
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path() + "/state")) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }

    env.Clear();
    ASSERT_TRUE(f.s->Rebind(first, "other"));
    auto reread = New(f.path, {}, {});
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->List(), f.s->List()) << "what failed to go out went with the next save";
    EXPECT_EQ((*reread)->List().size(), 1u) << "a failed Add leaves no task behind";
    EXPECT_FALSE((*reread)->Get(first)->enabled);
    EXPECT_EQ((*reread)->Get(first)->session_id, "other");
  }
}

TEST(Ticker, ChecksAtStartThenEveryTickAndStopsCleanly) {
  TempDir dir("sched");
  std::atomic<int> fires{0};
  Options o;
  o.path = dir.path() + "/scheduled_tasks.json";
  o.tick = 50ms;
  o.on_fire = [&](const kit::Context&, const FireEvent&) -> errs::Status {
    ++fires;
    return {};
  };
  auto s = *New(std::move(o));
  Task t = Make(kKindLoop);
  auto id = *s->Add(t);
  s->Stop();  // without Start: nothing
  s->Start(kit::Context());
  s->Start(kit::Context());  // one worker
  ASSERT_TRUE(Eventually([&] { return fires.load() == 1; }));
  // The loop is held until its iteration is recorded; then the next tick fires it.
  ASSERT_TRUE(s->MarkFired(id, "iteration done, re-firing", "", false));
  ASSERT_TRUE(Eventually([&] { return fires.load() == 2; }));
  s->Stop();
  s->Stop();
  const int after_stop = fires.load();
  ASSERT_TRUE(s->MarkFired(id, "iteration done, re-firing", "", false));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fires.load(), after_stop) << "no check after Stop";
  s->Start(kit::Context());
  ASSERT_TRUE(Eventually([&] { return fires.load() == after_stop + 1; })) << "a restarted worker checks at once";

  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  s->Stop();
  s->Start(ctx);
  cancel();
  s->Stop();  // returns: the worker ended with its context
}

TEST(Ticker, AWorkerThatCannotStartIsAnErrorAndStartMayBeTriedAgain) {
  std::atomic<int> refusals{1};
  std::atomic<int> fires{0};
  Options o;
  o.tick = 1h;
  o.on_fire = [&](const kit::Context&, const FireEvent&) -> errs::Status {
    ++fires;
    return {};
  };
  o.starter = [&](std::function<void()> body) -> errs::Result<std::thread> {
    if (refusals.fetch_sub(1) > 0) return errs::Fail("out of threads");
    return kit::TaskGroup::StartThread(std::move(body));
  };
  auto s = *New(std::move(o));
  ASSERT_TRUE(s->Add(Make(kKindLoop)));
  auto st = s->Start(kit::Context());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("out of threads"), std::string::npos) << st.error().Text();
  // Not counted as running: the next Start starts a worker, which checks at once.
  ASSERT_TRUE(s->Start(kit::Context()));
  ASSERT_TRUE(Eventually([&] { return fires.load() == 1; }));
  s->Stop();
}

TEST(Ticker, WaitsWithoutSpinning) {
  // A worker with a long tick must sleep between ticks: its thread's CPU
  // time stays near zero while the wall clock runs.
  Options o;
  o.tick = 1h;
  auto s = *New(std::move(o));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->Add(Make(kKindSchedule, 1h)));
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  s->Start(kit::Context());
  std::this_thread::sleep_for(1s);
  s->Stop();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.25) << "a busy loop would burn most of the second";
}

// A front end that fires only tasks of sessions its user's store knows is
// asked about every session a task is bound to before the task is kept:
// what it refuses is neither added nor rebound, on file or in memory.
TEST(Sessions, EveryBindingIsAskedFirstAndARefusalChangesNothing) {
  TempDir dir{"sched-bind"};
  const std::string path = dir.path() + "/scheduled_tasks.json";
  std::vector<std::string> asked;
  Options o;
  o.path = path;
  o.bind_session = [&](const std::string& id) -> errs::Status {
    asked.push_back(id);
    if (id == "stranger") return errs::Fail("session stranger could not be recorded");
    return {};
  };
  auto s = *New(std::move(o));
  Task mine = Make(kKindSchedule, 1h);
  mine.session_id = "mine";
  const std::string id = *s->Add(mine);
  ASSERT_TRUE(s->Add(Make(kKindSchedule, 1h))) << "a task of no session asks nothing";
  Task theirs = Make(kKindSchedule, 1h);
  theirs.session_id = "stranger";
  auto refused = s->Add(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "session stranger could not be recorded");
  EXPECT_EQ(s->List().size(), 2u);

  auto not_rebound = s->Rebind(id, "stranger");
  ASSERT_FALSE(not_rebound);
  EXPECT_EQ(not_rebound.error().Text(), "session stranger could not be recorded");
  EXPECT_EQ(s->Get(id)->session_id, "mine");
  ASSERT_TRUE(s->Rebind(id, "other"));
  ASSERT_TRUE(s->Rebind(id, "")) << "unbinding asks nothing";
  EXPECT_EQ(asked, (std::vector<std::string>{"mine", "stranger", "stranger", "other"}));
  auto reread = *New(path, {}, {});
  EXPECT_EQ(reread->List(), s->List()) << "the file holds no refused binding";
}

// A task's wait for its session is the wait of the task as it was: one the
// user deletes, switches off and on, runs now or binds elsewhere waits no
// more, and when it is due again without its session it gets a whole wait
// of its own instead of being parked at once for the wait it had before.
TEST(FireDueNow, AWaitEndsWhenTheUserTakesTheTaskInHand) {
  struct Case {
    const char* name;
    std::function<errs::Status(Scheduler&, const std::string&)> touch;
    bool gone;
  };
  const Case cases[] = {
      {"deleted", [](Scheduler& s, const std::string& id) { return s.Delete(id); }, true},
      {"switched off", [](Scheduler& s, const std::string& id) { return s.Disable(id, "by hand"); }, true},
      {"switched off and on",
       [](Scheduler& s, const std::string& id) {
         auto st = s.Disable(id, "by hand");
         return st ? s.Enable(id) : st;
       },
       false},
      {"switched on while on", [](Scheduler& s, const std::string& id) { return s.Enable(id); }, false},
      {"run now", [](Scheduler& s, const std::string& id) { return s.RunNow(id); }, false},
      {"bound elsewhere", [](Scheduler& s, const std::string& id) { return s.Rebind(id, "closed-too"); }, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Recorder rec;
    Options o;
    o.tick = 1s;
    o.now = [&] { return clock.Now(); };
    o.on_fire = rec.Callback();
    o.can_fire = [](const Task& t) { return "session " + t.session_id + " is not open"; };
    auto s = *New(std::move(o));
    Task t = Make(kKindSchedule, 1s);
    t.session_id = "closed";
    const std::string id = *s->Add(t);
    clock.Advance(2s);
    for (int i = 0; i < kWaitTicksBeforePark - 4; ++i) {
      s->FireDueNow(kit::Context());
      clock.Advance(1s);
    }
    ASSERT_EQ(s->Waiting(), 1u) << c.name;
    ASSERT_TRUE(c.touch(*s, id)) << c.name;
    EXPECT_EQ(s->Waiting(), 0u) << c.name << ": the wait ends with the user's hand";
    if (c.gone) continue;
    for (int i = 0; i < kWaitTicksBeforePark; ++i) {
      clock.Advance(1s);
      EXPECT_EQ(s->FireDueNow(kit::Context()), 0) << c.name;
      EXPECT_TRUE(s->Get(id)->enabled) << c.name << ": parked " << i << " checks into a new wait";
    }
    clock.Advance(1s);
    s->FireDueNow(kit::Context());
    EXPECT_FALSE(s->Get(id)->enabled) << c.name << ": a whole wait, then parked";
    EXPECT_EQ(rec.Count(), 0u) << c.name;
  }
}

// However many tasks a front end finds it must switch off, they cost one
// read and one write of the file, and keep the note the front end words.
TEST(Park, ManyTasksInOneWriteWithTheFrontEndsNote) {
  TempDir dir{"sched-park-many"};
  platform::FaultEnv env;
  const std::string path = dir.path() + "/scheduled_tasks.json";
  Options o;
  o.path = path;
  o.env = &env;
  o.park_note = [](const Task& t, const std::string& why, Duration waited) {
    return ParkNote{t.id + " off: " + why, "waited " + FormatDuration(waited)};
  };
  auto s = *New(std::move(o));
  auto writes = [&] {
    size_t n = 0;
    for (const auto& c : env.Calls()) n += c.starts_with("rename ") && c.ends_with("-> " + path) ? 1 : 0;
    return n;
  };
  std::vector<std::pair<std::string, std::string>> which;
  for (int i = 0; i < 40; ++i) which.emplace_back(*s->Add(Make(kKindSchedule, 1h)), "not yours");
  which.emplace_back("task_gone", "not yours");
  const size_t before = writes();
  ASSERT_TRUE(s->Park(which));
  EXPECT_EQ(writes(), before + 1);
  auto reread = *New(path, {}, {});
  for (const auto& [id, why] : which) {
    if (id == "task_gone") continue;
    for (const Task& t : {*s->Get(id), *reread->Get(id)}) {
      EXPECT_FALSE(t.enabled) << id;
      EXPECT_EQ(t.last_result, id + " off: not yours");
      EXPECT_EQ(t.last_error, "waited 0s");
    }
  }
  ASSERT_TRUE(s->Park(std::vector<std::pair<std::string, std::string>>{{"task_gone", "x"}}));
  EXPECT_EQ(writes(), before + 1) << "nothing to park, nothing written";
}

// A file holding more tasks than the table (planted, or filled by several
// processes at once) is not taken in whole: the front end's own tasks come
// first, then enabled ones, then the newest. The rest stay in the file as
// they were, neither listed nor fired here, and so do tasks another process
// adds while the table is full.
TEST(Load, AFileOverTheLimitKeepsTheFrontEndsOwnAndLeavesTheRestInTheFile) {
  TempDir dir{"sched-volume"};
  const std::string path = dir.path() + "/scheduled_tasks.json";
  const TimePoint t0 = *textutil::ParseRFC3339("2026-03-01T10:00:00Z");
  std::vector<Task> planted;
  for (int i = 0; i < 120; ++i) {
    Task t = Make(kKindSchedule, 1h);
    t.id = fmt::format("task_s{:03}", i);
    t.session_id = "stranger";
    t.created_at = t0 + std::chrono::seconds(i);
    t.next_fire_at = t0 + 24h;
    t.enabled = i % 2 == 0;
    planted.push_back(t);
  }
  std::vector<Task> mine;
  for (int i = 0; i < 3; ++i) {
    Task t = Make(kKindSchedule, 1h);
    t.id = fmt::format("task_m{}", i);
    t.session_id = "mine";
    t.created_at = t0 - 1h;  // older than any stranger's
    t.next_fire_at = t0 + 24h;
    t.enabled = i != 0;  // one switched off: the user's own come first all the same
    mine.push_back(t);
  }
  std::vector<Task> all = planted;
  all.insert(all.end(), mine.begin(), mine.end());
  ASSERT_TRUE(WriteFile(path, EncodeFile(all)));

  Options o;
  o.path = path;
  o.own = [](const Task& t) { return t.session_id == "mine"; };
  auto s = *New(std::move(o));
  const auto listed = s->List();
  ASSERT_EQ(listed.size(), static_cast<size_t>(kMaxTasks));
  EXPECT_EQ(s->LeftOut(), all.size() - kMaxTasks);
  for (const Task& m : mine) EXPECT_TRUE(s->Get(m.id)) << m.id;
  TimePoint oldest_kept = TimePoint::max();
  for (const Task& t : listed) {
    if (t.session_id != "stranger") continue;
    EXPECT_TRUE(t.enabled) << t.id << ": enabled strangers' tasks are kept before disabled ones";
    oldest_kept = std::min(oldest_kept, t.created_at);
  }
  for (const Task& t : planted) {
    if (t.enabled && !s->Get(t.id)) {
      EXPECT_LT(t.created_at, oldest_kept) << t.id << ": the newest are kept";
    }
  }

  // A change writes the table and, as the file had them, the tasks left out.
  ASSERT_TRUE(s->Disable("task_m1", "by hand"));
  auto on_file = *DecodeFile(ReadFile(path));
  ASSERT_EQ(on_file.size(), all.size());
  std::map<std::string, Task> by_id;
  for (auto& t : on_file) by_id[t.id] = t;
  for (const Task& t : planted) {
    if (!s->Get(t.id)) {
      EXPECT_EQ(by_id[t.id], t) << t.id;
    }
  }
  EXPECT_FALSE(by_id["task_m1"].enabled);

  // Tasks another process adds to a full table are left out here too.
  for (int i = 0; i < 2; ++i) {
    Task t = Make(kKindSchedule, 1h);
    t.id = fmt::format("task_late{}", i);
    t.created_at = t0 + 1h;
    t.enabled = true;
    on_file.push_back(t);
  }
  ASSERT_TRUE(WriteFile(path, EncodeFile(on_file)));
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(s->Disable("task_m2", "by hand"));
  EXPECT_EQ(s->List().size(), static_cast<size_t>(kMaxTasks));
  EXPECT_FALSE(s->Get("task_late0"));
  EXPECT_EQ(s->LeftOut(), on_file.size() - kMaxTasks);
  EXPECT_EQ(DecodeFile(ReadFile(path))->size(), on_file.size()) << "nothing of the file is lost";

  // A file within the limit leaves nothing out.
  TempDir small{"sched-volume-small"};
  ASSERT_TRUE(WriteFile(small.path() + "/scheduled_tasks.json", EncodeFile(mine)));
  EXPECT_EQ((*New(small.path() + "/scheduled_tasks.json", {}, {}))->LeftOut(), 0u);
}

// Folders without a state folder of their own share one tasks file, but a
// task fires only in the folder it was made in. Each row is a task another
// folder's scheduler finds in the file, due or past its expiry, and what a
// scheduler of folder y must do with it: everything but its own folder's
// (and a task from before tasks had folders) is left exactly as it is.
TEST(Folders, ASchedulerActsOnlyOnTheTasksOfItsFolder) {
  TempDir dir{"sched-folders"};
  FakeClock clock;
  const std::string path = dir.path() + "/scheduled_tasks.json";
  const TimePoint t0 = clock.Now();
  auto task = [&](const char* id, const char* folder, const char* session) {
    Task t = Make(kKindSchedule, 1h);
    t.id = id;
    t.folder = folder;
    t.session_id = session;
    t.created_at = t0 - 2h;
    t.next_fire_at = t0 - 1h;  // due
    t.enabled = true;
    return t;
  };
  Task x_due = task("task_x", "/p/x", "sx");
  Task x_expired = task("task_x_old", "/p/x", "sx");
  x_expired.expires_at = t0 - 1min;
  Task x_stranger = task("task_x_stranger", "/p/x", "not-yours");
  Task sub = task("task_sub", "/p/y/sub", "sy");
  Task y_due = task("task_y", "/p/y/", "sy");  // another spelling of y
  Task legacy = task("task_legacy", "", "sy");
  Task z_later = task("task_z", "/p/z", "sz");
  z_later.next_fire_at = t0 + 1h;
  const std::vector<Task> others = {x_due, x_expired, x_stranger, sub, z_later};
  std::vector<Task> all = others;
  all.push_back(y_due);
  all.push_back(legacy);
  ASSERT_TRUE(WriteFile(path, EncodeFile(all)));

  Recorder rec;
  std::vector<std::string> asked;
  Options o;
  o.path = path;
  o.folder = "/p/y";
  o.now = [&] { return clock.Now(); };
  o.on_fire = rec.Callback();
  // As the REPL does: a session not the user's is switched off at once.
  o.can_fire = [&](const Task& t) {
    asked.push_back(t.id);
    return t.session_id == "sy" ? std::string() : "not yours";
  };
  o.park_after = Duration::zero();
  auto y = *New(std::move(o));
  rec.records = y.get();

  std::set<std::string> listed;
  for (const auto& t : y->List()) listed.insert(t.id);
  EXPECT_EQ(listed, (std::set<std::string>{"task_y", "task_legacy"}));
  EXPECT_FALSE(y->Get("task_x")) << "another folder's task is not this scheduler's to change";
  EXPECT_FALSE(y->Enable("task_x"));
  EXPECT_FALSE(y->RunNow("task_x"));
  ASSERT_TRUE(y->Disable("task_x", "by y"));
  ASSERT_TRUE(y->Park("task_x_stranger", "not yours"));

  EXPECT_EQ(y->FireDueNow(kit::Context()), 2);
  std::set<std::string> fired;
  for (const auto& ev : rec.fires) fired.insert(ev.task.id);
  EXPECT_EQ(fired, (std::set<std::string>{"task_y", "task_legacy"}));
  for (const auto& id : asked) EXPECT_TRUE(id == "task_y" || id == "task_legacy") << id << " was weighed here";

  // A task y adds is y's; its own tasks run on while the others stay as
  // they were, in the file and for a scheduler of their folder.
  const std::string added = *y->Add(Make(kKindSchedule, 1h));
  EXPECT_EQ(y->Get(added)->folder, "/p/y");
  Task elsewhere = Make(kKindSchedule, 1h);
  elsewhere.folder = "/p/z/";
  const std::string z_added = *y->Add(elsewhere);
  EXPECT_EQ(y->Get(z_added)->folder, "/p/z") << "a task added here with its own folder is seen here";
  EXPECT_TRUE(y->Get("task_z")) << "and so are the tasks the file holds of that folder";
  auto decoded = DecodeFile(ReadFile(path));
  ASSERT_TRUE(decoded);
  std::map<std::string, Task> on_file;
  for (const auto& t : *decoded) on_file[t.id] = t;
  ASSERT_EQ(on_file.size(), all.size() + 2);
  for (const Task& t : others) EXPECT_EQ(on_file[t.id], t) << t.id << " was changed by y";
  EXPECT_EQ(on_file["task_y"].runs, 1);
  EXPECT_EQ(on_file["task_legacy"].runs, 1) << "a task from before folders is treated as before";

  Recorder xrec;
  Options xo;
  xo.path = path;
  xo.folder = "/p/x";
  xo.now = [&] { return clock.Now(); };
  xo.on_fire = xrec.Callback();
  auto x = *New(std::move(xo));
  EXPECT_EQ(x->FireDueNow(kit::Context()), 2) << "x fires its own due tasks";
  EXPECT_FALSE(x->Get("task_x_old")->enabled) << "and expires its own";
  EXPECT_EQ(x->Get("task_x_old")->last_result, "auto-expired");
  EXPECT_FALSE(x->Get(added)) << "y's task is not x's";

  // A front end that opens a session in another folder takes that folder's
  // tasks up.
  y->AddFolder("/p/y/sub");
  EXPECT_TRUE(y->Get("task_sub"));
}

// Whose tasks a tasks file holds follows from its state folder: a
// project's own .pelmo holds the whole project's, the user's own ~/.pelmo
// (shared by the folders under the home folder without one) and a state
// folder kept elsewhere hold the working folder's own. Each row is a task's
// recorded folder and whether a scheduler of that scope sees it (lists,
// fires, changes it); a task it adds records the scope's folder.
TEST(Folders, AProjectsTasksAreSeenAnywhereInItAndAHomeFoldersOnlyThere) {
  const std::string home_state = platform::HomeStateDir();
  const std::string home = std::filesystem::path(home_state).parent_path().string();
  struct Scoped {
    const char* name;
    std::string state_dir, cwd;
    Scope want;
    std::vector<std::pair<std::string, bool>> tasks;  // recorded folder, seen
  };
  const Scoped scopes[] = {
      {"a project, from a sub-folder",
       "/p/.pelmo",
       "/p/docs/api",
       {"/p", true},
       {{"/p", true},
        {"/p/docs/api", true},  // recorded there by an earlier version
        {"/p/src", true},
        {"", true},             // recorded before tasks had a folder
        {"/p2", false},         // a name that only begins like the project's
        {"/q", false},
        {"/", false}}},
      {"a project, at its top", "/p/.pelmo/", "/p", {"/p", true}, {{"/p", true}, {"/p/src", true}, {"/q", false}}},
      {"the user's own state folder",
       home_state,
       home + "/a",
       {home + "/a", false},
       {{home + "/a", true}, {home + "/a/b", false}, {home + "/b", false}, {home, false}, {"", true}}},
      {"a state folder kept elsewhere",
       home_state + "/elsewhere/srv_repo",
       "/srv/repo",
       {"/srv/repo", false},
       {{"/srv/repo", true}, {"/srv/repo/sub", false}}},
  };
  for (const auto& sc : scopes) {
    SCOPED_TRACE(sc.name);
    const Scope got = ScopeOf(sc.state_dir, sc.cwd);
    EXPECT_EQ(got.folder, sc.want.folder);
    EXPECT_EQ(got.sub_folders, sc.want.sub_folders);

    TempDir dir{"sched-scope"};
    FakeClock clock;
    const std::string path = dir.path() + "/scheduled_tasks.json";
    std::vector<Task> planted;
    std::set<std::string> want_seen;
    for (size_t i = 0; i < sc.tasks.size(); ++i) {
      Task t = Make(kKindSchedule, 1h);
      t.id = fmt::format("task_{}", i);
      t.folder = sc.tasks[i].first;
      t.session_id = "s";
      t.created_at = clock.Now() - 2h;
      t.next_fire_at = clock.Now() - 1h;
      t.enabled = true;
      planted.push_back(t);
      if (sc.tasks[i].second) want_seen.insert(t.id);
    }
    ASSERT_TRUE(WriteFile(path, EncodeFile(planted)));
    ::chmod(path.c_str(), 0600);
    Recorder rec;
    Options o;
    o.path = path;
    o.folder = got.folder;
    o.sub_folders = got.sub_folders;
    o.now = [&] { return clock.Now(); };
    o.on_fire = rec.Callback();
    auto s = *New(std::move(o));
    std::set<std::string> listed;
    for (const auto& t : s->List()) listed.insert(t.id);
    EXPECT_EQ(listed, want_seen);
    EXPECT_EQ(s->FireDueNow(kit::Context()), static_cast<int>(want_seen.size()));
    std::set<std::string> fired;
    for (const auto& ev : rec.fires) fired.insert(ev.task.id);
    EXPECT_EQ(fired, want_seen);
    for (const auto& t : planted) {
      if (want_seen.count(t.id) == 0) {
        EXPECT_FALSE(s->Enable(t.id)) << t.folder << " is not this scope's";
      }
    }
    EXPECT_EQ(s->Get(*s->Add(Make(kKindSchedule, 1h)))->folder, sc.want.folder);
  }
}

// Ids are made from the clock, and the file holds every folder's tasks in
// one map: a task added in one folder at the moment another folder's task
// was made gets an id of its own, and neither is lost from the file.
TEST(Folders, AnIdIsNeverOneAnotherFoldersTaskHolds) {
  TempDir dir{"sched-folder-ids"};
  FakeClock clock;  // never moved: every id is minted at the same moment
  const std::string path = dir.path() + "/scheduled_tasks.json";
  auto make = [&](const char* folder) {
    Options o;
    o.path = path;
    o.folder = folder;
    o.now = [&] { return clock.Now(); };
    return *New(std::move(o));
  };
  auto x = make("/p/x");
  auto y = make("/p/y");
  const std::string x_id = *x->Add(Make(kKindSchedule, 1h));
  const std::string y_id = *y->Add(Make(kKindSchedule, 1h));
  EXPECT_NE(x_id, y_id);
  auto again = make("/p/x");
  EXPECT_TRUE(again->Get(x_id)) << "x's task is still in the file";
  EXPECT_TRUE(make("/p/y")->Get(y_id));
}

// A scheduler holds a task while its fire's turn runs, in the name of a
// slot it keeps locked for its life. When that scheduler goes without
// recording the turn (its process was killed in the middle of it), the hold
// is void: the next check of another scheduler fires the task again, a
// one-shot included, instead of leaving it spent or held for a day. While
// the holder lives, nobody else fires it.
TEST(Holds, AFireWhoseSchedulerWentAwayComesDueAgain) {
  TempDir dir{"sched-holds"};
  FakeClock clock;
  const std::string path = dir.path() + "/scheduled_tasks.json";
  auto make = [&](Recorder& rec) {
    Options o;
    o.path = path;
    o.now = [&] { return clock.Now(); };
    o.on_fire = rec.Callback();
    return *New(std::move(o));
  };
  Recorder first_rec, other_rec;
  auto first = make(first_rec);
  Task once = Make(kKindSchedule, 1min);
  once.one_shot = true;
  const std::string once_id = *first->Add(once);
  const std::string loop_id = *first->Add(Make(kKindLoop));
  clock.Advance(2min);
  ASSERT_EQ(first->FireDueNow(kit::Context()), 2);

  auto other = make(other_rec);
  clock.Advance(1min);
  EXPECT_EQ(other->FireDueNow(kit::Context()), 0) << "held by a scheduler that is still there";
  EXPECT_TRUE(std::filesystem::exists(path + ".holders"));

  first.reset();  // gone in the middle of both turns
  clock.Advance(1s);
  EXPECT_EQ(other->FireDueNow(kit::Context()), 2) << "both fire again";
  ASSERT_EQ(other_rec.Count(), 2u);
  for (const auto& ev : other_rec.fires) {
    EXPECT_EQ(ev.task.runs, 0) << ev.task.id;
    EXPECT_TRUE(ev.task.enabled) << ev.task.id;
  }
  ASSERT_TRUE(other->MarkFired(once_id, "fired", "", false));
  EXPECT_FALSE(other->Get(once_id)->enabled);
  EXPECT_EQ(other->Get(once_id)->runs, 1) << "run once, recorded once";
  EXPECT_EQ(other->Get(loop_id)->next_fire_at, clock.Now() + kFireHold) << "held by the new fire";

  // A fire the front end gives back, or a user's change, ends the hold too.
  FireEvent loop_ev;
  for (const auto& ev : other_rec.fires) {
    if (ev.task.id == loop_id) loop_ev = ev;
  }
  ASSERT_TRUE(other->Requeue(loop_ev));
  EXPECT_EQ(other->Get(loop_id)->held_by, "");
  EXPECT_LE(other->Get(loop_id)->next_fire_at, clock.Now());
}

// A file that cannot be read when the scheduler is made (another process
// was making it, a mode a moment wrong) leaves a front end with a
// scheduler that takes the file in at its next check, not without one for
// the rest of its life; without retry_failed_load New fails as before.
TEST(Load, AFailedLoadIsTriedAgainAndItsTasksStillFire) {
  TempDir dir{"sched-retry"};
  FakeClock clock;
  const std::string path = dir.path() + "/scheduled_tasks.json";
  Task due = Make(kKindSchedule, 1min);
  due.id = "task_due";
  due.created_at = clock.Now() - 1h;
  due.next_fire_at = clock.Now() - 1min;
  due.enabled = true;
  ASSERT_TRUE(WriteFile(path, EncodeFile({due})));
  const std::string before = ReadFile(path);

  platform::FaultEnv env;
  auto options = [&](Recorder& rec, bool retry) {
    Options o;
    o.path = path;
    o.now = [&] { return clock.Now(); };
    o.env = &env;
    o.on_fire = rec.Callback();
    o.retry_failed_load = retry;
    return o;
  };
  Recorder strict_rec, rec;
  env.Add({.op = platform::EnvOp::kOpen, .path = "*/scheduled_tasks.json", .err = EIO});
  EXPECT_FALSE(New(options(strict_rec, false))) << "without the option a failed load fails New";

  env.Add({.op = platform::EnvOp::kOpen, .path = "*/scheduled_tasks.json", .times = 2, .err = EIO});
  auto made = New(options(rec, true));
  ASSERT_TRUE(made) << made.error().Text();
  auto s = *made;
  EXPECT_NE(s->LoadProblem().find("input/output error"), std::string::npos) << s->LoadProblem();
  EXPECT_TRUE(s->List().empty());
  EXPECT_FALSE(s->Add(Make(kKindSchedule, 1h))) << "nothing is written over a file it could not read";
  EXPECT_EQ(ReadFile(path), before);

  EXPECT_EQ(s->FireDueNow(kit::Context()), 1) << "the file is read again, and its due task fires";
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.fires[0].task.id, "task_due");
  EXPECT_EQ(s->LoadProblem(), "");
  EXPECT_EQ(s->List().size(), 1u);
}

}  // namespace
}  // namespace pelmo::scheduler
