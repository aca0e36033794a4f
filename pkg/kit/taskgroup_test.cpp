/*
 * Checks on real threads when a task counts as finished, what makes Start refuse, and how Wait and
 * destruction treat tasks still running. Where a test needs a task to stay running, the task
 * blocks on a channel or on its context, and the test releases it with a Send, a Close or a cancel
 * rather than a sleep. Where threads race, the assertions are chosen to hold in either order.
 */
#include "pkg/kit/taskgroup.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kit/channel.h"

namespace pelmo::kit {
namespace {

using std::chrono::seconds;

// A guard for waits that must end; a hang fails the test instead of the run.
Context Guard() {
  // Built on the first call, so the 60 seconds are one budget shared by all later callers in the
  // process, not a fresh allowance for each wait.
  static auto guard = WithTimeout(Context::Background(), seconds(60));
  return guard.first;
}

TEST(TaskGroupTest, WaitReturnsAfterEveryTaskAndReleasedItsCaptures) {
  TaskGroup group;
  std::atomic<int> finished{0};
  std::vector<std::weak_ptr<int>> held;
  for (int i = 0; i < 8; ++i) {
    auto payload = std::make_shared<int>(i);
    // Only a weak reference stays here. Once payload goes out of scope, the task's capture is the
    // last owner, so expiry after Wait shows the capture was destroyed before the running count
    // dropped.
    held.push_back(payload);
    ASSERT_TRUE(group.Start([payload, &finished] { finished++; }).has_value());
  }
  ASSERT_TRUE(group.Wait(Guard()).has_value());
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(group.Running(), 0u);
  for (auto& w : held) EXPECT_TRUE(w.expired()) << "a task's captures outlived its finish";
}

TEST(TaskGroupTest, CancelEndsTheTasksContextAndLaterStartsFail) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group(parent);
  auto seen = MakeChannel<bool>(1);
  ASSERT_TRUE(group.Start([seen](const Context& ctx) {
    ctx.Wait();
    (void)seen->TrySend(ctx.Done());
  }).has_value());
  group.Cancel();
  auto r = seen->Recv(Guard());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r.value);
  // Start looks at the group's context before anything else, so this is refused without creating
  // an entry or a thread.
  auto st = group.Start([] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
  ASSERT_TRUE(group.Wait(Guard()).has_value());

  // The parent's end reaches the tasks too.
  TaskGroup child(parent);
  cancel_parent();
  EXPECT_TRUE(child.context().Done());
  EXPECT_FALSE(child.Start([] {}).has_value());
}

TEST(TaskGroupTest, BoundWaitsForASlotOrFailsAsTheCallerChooses) {
  TaskGroup group(TaskGroup::Options{.limit = 2, .name = "workers", .starter = {}});
  auto gate = MakeChannel<int>(0);
  auto hold = [gate](const Context& ctx) { (void)gate->Recv(ctx); };
  ASSERT_TRUE(group.Start(hold).has_value());
  ASSERT_TRUE(group.Start(hold).has_value());
  // Start raises the count under the lock before the thread exists, so this is exactly 2 even if
  // neither task has reached its Recv yet.
  EXPECT_EQ(group.Running(), 2u);

  auto busy = group.Start(hold, TaskGroup::WhenFull::kFail);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(errs::Is(busy.error(), kBusy));

  // Waiting gives up with the caller's context.
  auto [short_ctx, cancel_short] = WithCancel(Context::Background());
  cancel_short();
  // The context has already ended, so Start returns at its check of ctx and never sleeps. That
  // check comes after the one for a free slot, so the group must still be full here.
  auto gave_up = group.Start(hold, TaskGroup::WhenFull::kWait, short_ctx);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(errs::Is(gave_up.error(), errs::kCanceled));

  // A waiting start gets the slot a finishing task frees.
  std::atomic<bool> third_ran{false};
  std::thread starter([&] {
    auto st = group.Start([&] { third_ran = true; }, TaskGroup::WhenFull::kWait, Guard());
    EXPECT_TRUE(st.has_value());
  });
  ASSERT_TRUE(gate->Send(Guard(), 1).has_value());
  starter.join();
  ASSERT_TRUE(gate->Send(Guard(), 2).has_value());
  // Joining starter only shows that Start returned; the third task may not have run until this
  // Wait succeeds.
  ASSERT_TRUE(group.Wait(Guard()).has_value());
  EXPECT_TRUE(third_ran.load());
}

TEST(TaskGroupTest, AWaitingStartGivesUpWhenTheGroupIsCancelled) {
  TaskGroup group(TaskGroup::Options{.limit = 1, .name = "one", .starter = {}});
  ASSERT_TRUE(group.Start([](const Context& ctx) { ctx.Wait(); }).has_value());
  std::thread canceller([&] { group.Cancel(); });
  // If Cancel came first, Start fails on its first check; if not, it sleeps and the group's
  // subscription wakes it. The slot freed by the cancelled task cannot be taken, because each pass
  // checks the group's context before the limit.
  auto st = group.Start([] {}, TaskGroup::WhenFull::kWait, Guard());
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
}

TEST(TaskGroupTest, AThreadThatCannotStartIsAnErrorAndFreesItsSlot) {
  std::atomic<int> attempts{0};
  TaskGroup::Options opts;
  opts.limit = 1;
  opts.name = "tool calls";
  opts.starter = [&](std::function<void()> body) -> errs::Result<std::thread> {
    if (attempts++ == 0) return errs::Fail(errs::Errorf("start thread: Resource temporarily unavailable"));
    return TaskGroup::StartThread(std::move(body));
  };
  TaskGroup group(opts);
  std::atomic<bool> ran{false};
  auto st = group.Start([&] { ran = true; }, TaskGroup::WhenFull::kFail);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "tool calls: start thread: Resource temporarily unavailable");
  // The failed start has to take back its count: with a limit of 1, a leftover would turn the next
  // kFail start into kBusy.
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(ran.load());
  // The slot is free again and the group still waits correctly.
  ASSERT_TRUE(group.Start([&] { ran = true; }, TaskGroup::WhenFull::kFail).has_value());
  ASSERT_TRUE(group.Wait(Guard()).has_value());
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroupTest, WaitWithAContextGivesUpAndThrowingTasksDoNotEndTheProcess) {
  TaskGroup group;
  auto gate = MakeChannel<int>(0);
  ASSERT_TRUE(group.Start([] { throw std::runtime_error("boom"); }).has_value());
  // Receives with Background rather than the group's context, so this task is still running when
  // Wait gives up below.
  ASSERT_TRUE(group.Start([gate] { (void)gate->Recv(Context::Background()); }).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = group.Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
  gate->Close();
  ASSERT_TRUE(group.Wait(Guard()).has_value());
}

TEST(TaskGroupTest, DestructionJoinsEveryTask) {
  auto group = std::make_unique<TaskGroup>();
  auto gate = MakeChannel<int>(0);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> finished_before_destroyed{false};
  ASSERT_TRUE(group->Start([&, gate] {
    (void)gate->Recv(Guard());
    finished_before_destroyed = !destroyed.load();
  }).has_value());
  // The destructor blocks until the task ends and does not cancel it, so it runs on another thread
  // while this one goes on to open the gate.
  std::thread owner([&] {
    group.reset();
    destroyed = true;
  });
  gate->Close();
  owner.join();
  EXPECT_TRUE(finished_before_destroyed.load()) << "the group was gone before its task finished";
}

TEST(TaskGroupTest, ATaskMayDropTheLastReferenceToItsGroupAndWaitForItsSiblings) {
  auto done = MakeChannel<bool>(1);
  auto handoff = MakeChannel<std::shared_ptr<TaskGroup>>(1);
  auto group = std::make_shared<TaskGroup>();
  auto sibling_done = std::make_shared<std::atomic<bool>>(false);
  auto gate = MakeChannel<int>(0);
  ASSERT_TRUE(group->Start([gate, sibling_done] {
    (void)gate->Recv(Guard());
    *sibling_done = true;
  }).has_value());
  ASSERT_TRUE(group->Start([handoff, gate, sibling_done, done] {
    auto got = handoff->Recv(Guard());
    ASSERT_TRUE(got.ok());
    std::shared_ptr<TaskGroup> own = std::move(*got.value);
    gate->Close();
    // Waiting from inside: the other task, never this one.
    EXPECT_TRUE(own->Wait(Guard()).has_value());
    // Wait called from a task returns once the running count is down to 1, the caller itself. The
    // sibling sets its flag before its count drops, so the flag must be visible here.
    EXPECT_TRUE(sibling_done->load());
    own.reset();  // the only reference: the group ends on its own task
    (void)done->TrySend(true);
  }).has_value());
  ASSERT_TRUE(handoff->Send(Guard(), std::move(group)).has_value());
  // The test has given up its reference and has no thread to join, so this message is the only
  // sign that the destructor returned.
  auto r = done->Recv(Guard());
  ASSERT_TRUE(r.ok()) << "the task never finished destroying its group";
}

}  // namespace
}  // namespace pelmo::kit
