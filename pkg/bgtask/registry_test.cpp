/*
 * Drives a Registry through its public calls and checks the jobs and events that come out. Most
 * tests register jobs, move a hand-held clock, feed in observations with UpdateFromQuery or
 * RefreshAll, then compare copies from Snapshot and the events from a drain. Order matters in that
 * sequence: a drain empties what it returns and marks the jobs notified, which in turn affects
 * later quiet checks and pruning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/bgtask/bgtask.h"

namespace pelmo::bgtask {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now = TimePoint{} + 1'700'000'000s;
  // The registry keeps a callback that reads this object through its address, so moving the clock
  // affects a registry already built. The clock must outlive the registry and stay in place; the
  // tests declare it first so that it is destroyed last.
  Options Opts(std::chrono::nanoseconds quiet = 0s) {
    Options o;
    o.quiet_threshold = quiet;
    o.now = [this] { return now; };
    return o;
  }
};

Task Job(std::string id, std::string session = "", std::string kind = "") {
  Task t;
  t.id = std::move(id);
  t.command = "cmd " + t.id;
  t.session_id = std::move(session);
  t.kind = std::move(kind);
  return t;
}

// Returns a copy taken from a fresh snapshot, so later registry changes do not show in it and
// tests call Find again after each step. Dereferencing the result without a check is valid only
// for an id known to be registered.
std::optional<Task> Find(const Registry& reg, const std::string& id) {
  for (auto& t : reg.Snapshot()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// Keeps the order of the input, so comparing the result checks sorting as well as membership.
std::vector<std::string> Ids(const std::vector<Task>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  return ids;
}

TEST(RegistryTest, RegisterFillsDefaultsAndIgnoresEmptyAndDuplicateIds) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job(""));
  reg.Register(Job("a"));
  Task again = Job("a");
  again.command = "other";
  reg.Register(again);
  Task given = Job("b");
  given.SetStatusWord("completed");
  given.disposition = "keep_running";
  given.notified = true;
  // A start time in the past shows that last_checked is filled from started_at and not from the
  // clock: both end up 10 s before now.
  given.started_at = clock.now - 10s;
  reg.Register(given);

  // Four Register calls leave two jobs, because the empty id and the second "a" are dropped.
  ASSERT_EQ(reg.Snapshot().size(), 2u);
  Task a = *Find(reg, "a");
  EXPECT_EQ(a.command, "cmd a") << "a second registration does not replace the first";
  EXPECT_EQ(a.StatusWord(), "running");
  EXPECT_EQ(a.disposition, "unknown");
  EXPECT_EQ(a.started_at, clock.now);
  EXPECT_EQ(a.last_checked, a.started_at);
  EXPECT_FALSE(a.notified);
  Task b = *Find(reg, "b");
  EXPECT_EQ(b.StatusWord(), "completed");
  EXPECT_EQ(b.disposition, "keep_running");
  EXPECT_TRUE(b.notified);
  EXPECT_EQ(b.last_checked, clock.now - 10s);
}

TEST(RegistryTest, UpdateFromQueryObservations) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("j", "s1"));
  const TimePoint t0 = clock.now;

  // The same output twice: only the first counts as a change.
  clock.now += 5s;
  // A nullopt status means the observation says nothing about the status, so only the output is
  // considered.
  reg.UpdateFromQuery("j", std::nullopt, "hello");
  clock.now += 5s;
  reg.UpdateFromQuery("j", Status::kRunning, "hello");
  Task j = *Find(reg, "j");
  EXPECT_EQ(j.last_snippet, "hello");
  // The repeat at t0 + 10s leaves last_checked at t0 + 5s. The field therefore marks the last
  // change seen, not the last poll, and quiet detection depends on that.
  EXPECT_EQ(j.last_checked, t0 + 5s);

  // 1000 bytes whose byte 200 is inside a three-byte character: the tail
  // starts at the next character.
  std::string out = std::string(199, 'x') + "中" + std::string(1000 - 202, 'y');
  // Guards the arithmetic below, which holds only if the literal is encoded in three bytes: 199 +
  // 3 + 798 = 1000.
  ASSERT_EQ(out.size(), 1000u);
  reg.UpdateFromQuery("j", std::nullopt, out);
  j = *Find(reg, "j");
  // The last 800 bytes would begin at byte 200, but the character fills bytes 199 to 201. Skipping
  // its two remaining bytes leaves the 798 bytes from 202 on.
  EXPECT_EQ(j.last_snippet, std::string(798, 'y'));

  // Unknown ids are ignored.
  reg.UpdateFromQuery("nope", Status::kCompleted, "x");
  EXPECT_EQ(reg.Snapshot().size(), 1u);
}

// The block works in one direction: a finished job rejects a whole running observation, yet still
// accepts the other finished status.
TEST(RegistryTest, FinishedJobNeverReturnsToRunning) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("j"));
  reg.UpdateFromQuery("j", Status::kCompleted, "final");
  clock.now += 1s;
  reg.UpdateFromQuery("j", Status::kRunning, "new output");
  Task j = *Find(reg, "j");
  EXPECT_EQ(j.StatusWord(), "completed");
  EXPECT_EQ(j.last_snippet, "final") << "not even the snippet changes";
  // One finished status can replace the other.
  reg.UpdateFromQuery("j", Status::kFailed, "");
  EXPECT_EQ(Find(reg, "j")->StatusWord(), "failed");
}

TEST(RegistryTest, UnknownStatusWordIsKeptUntilARealStatusArrives) {
  FakeClock clock;
  Registry reg(clock.Opts());
  Task t = Job("j");
  t.SetStatusWord("paused");  // written by a newer version
  reg.Register(t);
  EXPECT_EQ(Find(reg, "j")->StatusWord(), "paused") << "an unknown word must not turn into running";
  std::vector<std::string> polled;
  reg.RefreshAll(kit::Context::Background(), [&](const kit::Context&, const std::string& id) -> errs::Result<Observation> {
    polled.push_back(id);
    return Observation{};
  });
  EXPECT_TRUE(polled.empty()) << "only running jobs are polled";
  // Applying kOther as a plain status would lose the stored word, so the registry has to leave
  // "paused" as it is.
  reg.UpdateFromQuery("j", Status::kOther, "x");
  EXPECT_EQ(Find(reg, "j")->StatusWord(), "paused");
  reg.UpdateFromQuery("j", Status::kCompleted, "done");
  EXPECT_EQ(Find(reg, "j")->StatusWord(), "completed");
  auto events = reg.DrainEvents();
  // Neither registering "paused" nor the kOther observation raised an event; only the move to
  // completed did.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "completed");
}

TEST(RegistryTest, FailureRaisesEventAndCallsTaskDoneOutsideTheLock) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("j", "sess-A"));
  std::vector<std::string> calls;
  // The lambda calls KindOf on the same registry, so it would block if the registry still held its
  // lock here. It runs before UpdateFromQuery returns, which is why calls can be checked straight
  // afterwards.
  reg.SetOnTaskDone([&](const std::string& id, const std::string& session, Status status) {
    // Calling back into the registry must not deadlock.
    calls.push_back(id + "|" + session + "|" + std::string(ToString(status)) + "|" + reg.KindOf(id));
  });
  std::string output = "  first line\nsecond\n" + std::string(400, 'z');
  reg.UpdateFromQuery("j", Status::kFailed, output);

  ASSERT_EQ(calls.size(), 1u);
  // The job was registered with an empty kind, which reads back as "bash".
  EXPECT_EQ(calls[0], "j|sess-A|failed|bash");
  EXPECT_FALSE(Find(reg, "j")->notified) << "status changes clear notified";
  auto events = reg.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "failed");
  EXPECT_EQ(events[0].severity, 0);
  EXPECT_EQ(events[0].at, clock.now);
  // Whitespace is trimmed at the front and each line break becomes a space. The text is then cut
  // at 240 bytes: 18 for "first line second " plus 222 of 'z', followed by the dots.
  EXPECT_EQ(events[0].summary, "first line second " + std::string(240 - 18, 'z') + "...");
  EXPECT_TRUE(Find(reg, "j")->notified) << "drained";
  // A completion without output has an empty summary.
  reg.Register(Job("k"));
  reg.UpdateFromQuery("k", Status::kCompleted, "");
  events = reg.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  // Lower numbers are more urgent: 0 for a failure, 1 for a quiet job, 2 for a completion.
  EXPECT_EQ(events[0].severity, 2);
  EXPECT_EQ(events[0].summary, "");
  EXPECT_TRUE(Find(reg, "k")->notified);
}

TEST(RegistryTest, DrainOrdersBySeverityThenTime) {
  FakeClock clock;
  Registry reg(clock.Opts(1min));
  // Registered out of id order on purpose, since the quiet events below are expected in id order:
  // c2, f, q.
  for (const char* id : {"c1", "q", "f", "c2"}) reg.Register(Job(id));
  clock.now += 1s;
  reg.UpdateFromQuery("c1", Status::kCompleted, "");
  clock.now += 2min;
  reg.RefreshAll(kit::Context::Background(),
                 [](const kit::Context&, const std::string& id) -> errs::Result<Observation> {
                   if (id == "q") return Observation{};
                   // A failed query does not stop the quiet check, so f and c2 get quiet events
                   // just as q does.
                   return errs::Fail("query refused");
                 });  // q, f, c2 are quiet now
  clock.now += 1s;
  // The quiet event already pending for f stays, so f appears twice in the drain. Its failure is
  // newer than the quiet events but comes first, because severity is compared before time.
  reg.UpdateFromQuery("f", Status::kFailed, "");
  clock.now += 1s;
  reg.UpdateFromQuery("c2", Status::kCompleted, "");

  std::vector<std::string> got;
  for (const auto& ev : reg.DrainEvents()) got.push_back(ev.type + ":" + ev.task_id);
  // Quiet events of one refresh share their time and keep their order.
  std::vector<std::string> want = {"failed:f", "long_running_quiet:c2", "long_running_quiet:f",
                                   "long_running_quiet:q", "completed:c1", "completed:c2"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(reg.DrainEvents().empty());
}

TEST(RegistryTest, DrainForSessionLeavesOtherSessionsPending) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("a", "A"));
  reg.Register(Job("b", "B"));
  reg.Register(Job("shared", ""));
  reg.Register(Job("gone", "B"));
  for (const char* id : {"a", "b", "shared", "gone"}) reg.UpdateFromQuery(id, Status::kCompleted, "");
  // "gone" is deleted while its event is pending: whoever drains first takes it.
  ASSERT_TRUE(reg.Ack("gone"));
  // Only "gone" can be pruned. The other three are finished too, but their events have not been
  // drained, so they are not yet notified.
  ASSERT_EQ(reg.PruneCompleted(0), 1);

  std::vector<std::string> got;
  for (const auto& ev : reg.DrainEventsForSession("A")) got.push_back(ev.task_id);
  // Session A receives its own event, that of the job without a session, and that of the deleted
  // job, whose session can no longer be looked up. Equal severity and time leave them in the order
  // they were raised.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "shared", "gone"}));
  EXPECT_TRUE(Find(reg, "a")->notified);
  EXPECT_FALSE(Find(reg, "b")->notified);
  auto rest = reg.DrainEvents();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].task_id, "b");
}

TEST(RegistryTest, QuietDetection) {
  FakeClock clock;
  Registry reg(clock.Opts(5min));
  reg.Register(Job("quiet"));
  // In-process jobs are not polled, but RefreshAll still checks how long they have been silent.
  reg.Register(Job("inproc", "", "in_process"));
  reg.Register(Job("talky"));
  auto refresh = [&] {
    return reg.RefreshAll(kit::Context::Background(),
                          [&](const kit::Context&, const std::string& id) -> errs::Result<Observation> {
                            // The text contains the clock value, so it changes whenever the clock
                            // moves. That renews last_checked before the quiet check, and "talky"
                            // never becomes quiet.
                            if (id == "talky") return Observation{std::nullopt, "tick " + std::to_string(clock.now.time_since_epoch().count())};
                            return Observation{};
                          });
  };
  clock.now += 5min;
  refresh();
  EXPECT_TRUE(reg.DrainEvents().empty()) << "exactly the threshold is not quiet";
  clock.now += 1s;
  refresh();
  refresh();
  auto events = reg.DrainEvents();
  std::vector<std::string> got;
  for (const auto& ev : events) got.push_back(ev.task_id);
  // One event per refresh until drained; in-process jobs count too.
  EXPECT_EQ(got, (std::vector<std::string>{"inproc", "quiet", "inproc", "quiet"}));
  // By now 5m1s have passed, yet the summary says 5m0s.
  EXPECT_EQ(events[0].summary, "no new output for 5m0s");
  EXPECT_EQ(events[0].severity, 1);
  clock.now += 1h;
  refresh();
  // The earlier drain set notified on both silent jobs, which holds back further quiet events even
  // an hour later.
  EXPECT_TRUE(reg.DrainEvents().empty()) << "notified jobs raise no quiet events";
}

TEST(RegistryTest, RefreshAllPollsRunningShellJobsOnly) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("run1"));
  reg.Register(Job("run2"));
  reg.Register(Job("sub", "", "in_process"));
  Task done = Job("done");
  done.SetStatusWord("completed");
  reg.Register(done);
  std::vector<std::string> asked;
  auto errors = reg.RefreshAll(kit::Context::Background(),
                               [&](const kit::Context&, const std::string& id) -> errs::Result<Observation> {
                                 asked.push_back(id);
                                 reg.Snapshot();  // the registry's lock is not held here
                                 if (id == "run2") return errs::Fail("tessmux gone");
                                 // A finished status returned by the query is applied to the job
                                 // just as one passed to UpdateFromQuery would be.
                                 return Observation{Status::kCompleted, "bye"};
                               });
  EXPECT_EQ(asked, (std::vector<std::string>{"run1", "run2"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "tessmux gone");
  EXPECT_EQ(Find(reg, "run1")->StatusWord(), "completed");
  EXPECT_EQ(Find(reg, "run2")->StatusWord(), "running") << "a failed query leaves the job";
  // "run2" is still running, so this covers a null query function while there is a job to poll.
  EXPECT_TRUE(reg.RefreshAll(kit::Context::Background(), nullptr).empty());
}

TEST(RegistryTest, KillRunningAndFinishedJobs) {
  FakeClock clock;
  Registry reg(clock.Opts());
  reg.Register(Job("sub", "", "in_process"));
  reg.UpdateFromQuery("sub", std::nullopt, "working");
  std::atomic<int> cancelled{0};
  reg.RegisterCancel("sub", [&] {
    reg.KindOf("sub");  // called with the lock released
    ++cancelled;
  });
  // A function registered under the empty id is never run: the count below stays at 1.
  reg.RegisterCancel("", [&] { ++cancelled; });
  bool callback = false;
  reg.SetOnTaskDone([&](const std::string&, const std::string&, Status) { callback = true; });

  clock.now += 3s;
  EXPECT_TRUE(reg.Kill("sub"));
  Task t = *Find(reg, "sub");
  EXPECT_EQ(t.StatusWord(), "failed");
  EXPECT_EQ(t.disposition, "acknowledged");
  EXPECT_EQ(t.last_snippet, "[killed by agent] working");
  EXPECT_EQ(t.last_checked, clock.now);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_FALSE(callback) << "a kill does not call the task-done callback";
  auto events = reg.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  // The event carries only the marker, while last_snippet keeps the earlier output after it.
  EXPECT_EQ(events[0].summary, "[killed by agent]");
  EXPECT_EQ(events[0].severity, 0);

  // A second kill only acknowledges; the cancel function was forgotten.
  EXPECT_TRUE(reg.Kill("sub"));
  EXPECT_EQ(cancelled.load(), 1);
  // The marker is not added a second time, and no second event follows.
  EXPECT_EQ(Find(reg, "sub")->last_snippet, "[killed by agent] working");
  EXPECT_TRUE(reg.DrainEvents().empty());
  EXPECT_FALSE(reg.Kill("unknown"));

  // ClearCancel forgets the function.
  reg.Register(Job("sub2", "", "in_process"));
  reg.RegisterCancel("sub2", [&] { ++cancelled; });
  reg.ClearCancel("sub2");
  reg.Kill("sub2");
  EXPECT_EQ(cancelled.load(), 1);
}

TEST(RegistryTest, AckDispositionAndKind) {
  Registry reg;
  reg.Register(Job("a"));
  reg.Register(Job("p", "", "in_process"));
  EXPECT_TRUE(reg.Ack("a"));
  EXPECT_EQ(Find(reg, "a")->disposition, "acknowledged");
  EXPECT_TRUE(Find(reg, "a")->notified);
  // Dispositions are free text to the registry; it stores the word without checking it.
  EXPECT_TRUE(reg.SetDisposition("a", "anything goes"));
  EXPECT_EQ(Find(reg, "a")->disposition, "anything goes");
  EXPECT_FALSE(reg.Ack("x"));
  EXPECT_FALSE(reg.SetDisposition("x", "keep_running"));
  EXPECT_EQ(reg.KindOf("a"), "bash");
  EXPECT_EQ(reg.KindOf("p"), "in_process");
  // An empty kind means the id is unknown, since a job registered without a kind reports "bash".
  EXPECT_EQ(reg.KindOf("x"), "");
}

TEST(RegistryTest, SnapshotsAndUnattendedBySession) {
  FakeClock clock;
  Registry reg(clock.Opts());
  struct Row {
    const char* id;
    const char* session;
    const char* status;
    const char* disposition;
    int age_s;
  } rows[] = {
      {"old-A", "A", "running", "unknown", 50},   {"new-A", "A", "running", "keep_running", 10},
      {"mid-B", "B", "running", "unknown", 30},   {"shared", "", "running", "cleanup_close", 40},
      {"done-A", "A", "completed", "unknown", 60},
  };
  for (const auto& r : rows) {
    Task t = Job(r.id, r.session);
    t.SetStatusWord(r.status);
    t.disposition = r.disposition;
    t.started_at = clock.now - std::chrono::seconds(r.age_s);
    reg.Register(t);
  }
  using V = std::vector<std::string>;
  // Oldest start first, by age in seconds: 60, 50, 40, 30, 10.
  EXPECT_EQ(Ids(reg.Snapshot()), (V{"done-A", "old-A", "shared", "mid-B", "new-A"}));
  // Jobs without a session show up for every session, and an empty session argument turns the
  // filter off.
  EXPECT_EQ(Ids(reg.SnapshotForSession("A")), (V{"done-A", "old-A", "shared", "new-A"}));
  EXPECT_EQ(Ids(reg.SnapshotForSession("")), Ids(reg.Snapshot()));
  // Unattended means running and not marked keep_running. That leaves out done-A and new-A, while
  // cleanup_close still counts.
  EXPECT_EQ(Ids(reg.ListUnattended()), (V{"old-A", "shared", "mid-B"}));
  EXPECT_EQ(Ids(reg.ListUnattendedForSession("B")), (V{"shared", "mid-B"}));
}

TEST(RegistryTest, PruneKeepsNewestNotifiedFinishedJobs) {
  FakeClock clock;
  Registry reg(clock.Opts());
  for (int i = 0; i < 5; ++i) {
    Task t = Job("done" + std::to_string(i), i == 4 ? "B" : "");
    t.SetStatusWord(i % 2 ? "failed" : "completed");
    // Pruning skips jobs that are not notified, so without this line nothing here would be
    // removed.
    t.notified = true;
    t.started_at = clock.now + std::chrono::seconds(i);
    reg.Register(t);
  }
  Task unseen = Job("unseen");
  unseen.SetStatusWord("completed");
  unseen.started_at = clock.now - 1h;  // oldest, but not yet notified
  reg.Register(unseen);
  reg.Register(Job("running"));

  EXPECT_EQ(reg.PruneCompletedForSession("A", 10), 0);
  // The candidates are done0 to done3. Keeping the newest three removes done0, the one that
  // started first.
  EXPECT_EQ(reg.PruneCompletedForSession("A", 3), 1) << "done4 belongs to B";
  EXPECT_FALSE(Find(reg, "done0"));
  // Without a session filter done4 counts as well, so done1 to done4 go. "unseen" stays because it
  // is not notified, and "running" because it is not finished.
  EXPECT_EQ(reg.PruneCompleted(-1), 4) << "negative keep counts as 0";
  EXPECT_EQ(Ids(reg.Snapshot()), (std::vector<std::string>{"unseen", "running"}));
}

TEST(RegistryTest, PendingEventsAreBoundedDroppingOldestLeastUrgent) {
  FakeClock clock;
  Registry reg(clock.Opts(1min));
  reg.Register(Job("fails"));
  reg.Register(Job("quiet"));
  // Raised first, the failure is the oldest event, so dropping by age alone would lose it.
  reg.UpdateFromQuery("fails", Status::kFailed, "boom");
  clock.now += 2min;
  // No turn drains while the quiet job keeps being refreshed.
  for (size_t i = 0; i < kMaxPendingEvents * 3; ++i) {
    reg.RefreshAll(kit::Context::Background(),
                   [](const kit::Context&, const std::string&) -> errs::Result<Observation> { return Observation{}; });
  }
  auto events = reg.DrainEvents();
  EXPECT_EQ(events.size(), kMaxPendingEvents);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].task_id, "fails") << "the urgent failure survives the bound";
}

}  // namespace
}  // namespace pelmo::bgtask
