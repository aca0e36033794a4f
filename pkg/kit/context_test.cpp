#include "pkg/kit/context.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits that should end at once get this long before a test calls them hung.
constexpr auto kHangGuard = seconds(20);

bool IsErr(const Context& ctx, const errs::Sentinel& s) {
  auto err = ctx.Err();
  return err && errs::Is(*err, s);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  ContextKey<int> key{"k"};
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  Context value_child = WithValue(mid, key, 1);  // no canceller of its own
  auto [leaf, cancel_leaf] = WithCancel(value_child);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // A child's end never travels up or sideways.
  cancel_leaf();
  EXPECT_TRUE(IsErr(leaf, errs::kCanceled));
  EXPECT_FALSE(mid.Done());
  EXPECT_FALSE(value_child.Done());
  EXPECT_FALSE(root.Done());

  cancel_mid();
  EXPECT_TRUE(IsErr(mid, errs::kCanceled));
  EXPECT_TRUE(IsErr(value_child, errs::kCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_TRUE(IsErr(sibling, errs::kCanceled));
  // Background and its value children never end.
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(WithValue(Context::Background(), key, 2).Err().has_value());
  cancel_sibling();  // late cancels are harmless
}

TEST(ContextTest, CancelWakesWaitersOnOtherThreads) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<Context> children;
  for (int i = 0; i < 4; ++i) children.push_back(WithCancel(parent).first);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (auto& c : children) {
    threads.emplace_back([&woken, c] {
      if (c.WaitFor(kHangGuard)) woken++;
    });
  }
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.WaitFor(kHangGuard));
  EXPECT_TRUE(IsErr(ctx, errs::kDeadlineExceeded));
  // Children report why their ancestor ended.
  EXPECT_TRUE(IsErr(child, errs::kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(IsErr(ctx, errs::kDeadlineExceeded)) << "the first reason stays";
}

TEST(ContextTest, DeadlineRules) {
  auto now = Clock::now();
  // Already past: ended at once, without the timer thread.
  auto [past, c1] = WithDeadline(Context::Background(), now - seconds(1));
  EXPECT_TRUE(IsErr(past, errs::kDeadlineExceeded));

  // A later deadline under an earlier one keeps the earlier.
  auto [outer, c2] = WithDeadline(Context::Background(), now + seconds(100));
  auto [later, c3] = WithDeadline(outer, now + seconds(200));
  auto [sooner, c4] = WithDeadline(outer, now + seconds(50));
  EXPECT_EQ(later.Deadline(), now + seconds(100));
  EXPECT_EQ(sooner.Deadline(), now + seconds(50));
  EXPECT_EQ(WithValue(sooner, ContextKey<int>{"k"}, 1).Deadline(), now + seconds(50));
  EXPECT_FALSE(Context::Background().Deadline().has_value());

  // Cancelling before the deadline reports kCanceled, also to children.
  c2();
  EXPECT_TRUE(IsErr(outer, errs::kCanceled));
  EXPECT_TRUE(IsErr(later, errs::kCanceled));
  c1();
  c3();
  c4();
}

TEST(ContextTest, ContextsDroppedBeforeTheirDeadlineAreHarmless) {
  // Dropped without cancel, and cancelled early: the timer must neither fire
  // on freed nodes nor miss the one still alive.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1 + i % 3));
    if (i % 2 == 0) cancel();
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(2));
  EXPECT_TRUE(ctx.WaitFor(kHangGuard));
  EXPECT_TRUE(IsErr(ctx, errs::kDeadlineExceeded));
}

TEST(ContextTest, ValuesFollowTheChainAndShadow) {
  static const ContextKey<std::string> kTrace{"trace_id"};
  static const ContextKey<std::string> kSpan{"span_id"};
  static const ContextKey<std::string> kOther{"other"};  // same type, different key
  Context root = WithValue(Context::Background(), kTrace, std::string("t1"));
  auto [cancellable, cancel] = WithCancel(root);
  Context span = WithValue(cancellable, kSpan, std::string("s1"));
  Context shadow = WithValue(span, kTrace, std::string("t2"));

  struct Row {
    const char* name;
    Context ctx;
    const ContextKey<std::string>* key;
    const char* want;  // nullptr: absent
  };
  const Row rows[] = {
      {"own value", root, &kTrace, "t1"},
      {"through a cancel node", cancellable, &kTrace, "t1"},
      {"from two levels up", span, &kTrace, "t1"},
      {"nearest wins", shadow, &kTrace, "t2"},
      {"other key beside shadow", shadow, &kSpan, "s1"},
      {"parent does not see child", root, &kSpan, nullptr},
      {"keys compare by identity", shadow, &kOther, nullptr},
  };
  for (const Row& r : rows) {
    const std::string* got = r.ctx.Value(*r.key);
    if (r.want == nullptr) {
      EXPECT_EQ(got, nullptr) << r.name;
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_EQ(*got, r.want) << r.name;
    }
  }
  // Value children end with their parent.
  cancel();
  EXPECT_TRUE(IsErr(shadow, errs::kCanceled));
  EXPECT_EQ(*shadow.Value(kTrace), "t2");
}

TEST(ContextTest, OnDoneRunsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto kept = ctx.OnDone([runs] { (*runs)++; });
  auto dropped = ctx.OnDone([runs] { *runs += 100; });
  dropped.Reset();
  EXPECT_EQ(runs->load(), 0);
  cancel();
  cancel();
  EXPECT_EQ(runs->load(), 1);

  // After the end: runs at once, on this thread, before OnDone returns.
  std::thread::id ran_on;
  auto late = ctx.OnDone([&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Registered through a value child: fires with the cancellable ancestor.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto via_value = WithValue(ctx2, ContextKey<int>{"k"}, 1).OnDone([runs] { (*runs)++; });
  cancel2();
  EXPECT_EQ(runs->load(), 2);

  // Never for a context that cannot end.
  auto never = Context::Background().OnDone([runs] { *runs += 1000; });
  EXPECT_EQ(runs->load(), 2);
}

TEST(ContextTest, SubscriptionDropRacesWithCancel) {
  // The callback owns what it touches, so whichever of drop and cancel wins,
  // nothing is used after it is freed and the callback runs at most once.
  for (int i = 0; i < 300; ++i) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithCancel(parent);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto sub = std::make_unique<Context::Subscription>(ctx.OnDone([runs] { (*runs)++; }));
    std::thread canceller([&, i] {
      if (i % 2 == 0) {
        cancel();
      } else {
        cancel_parent();
      }
    });
    sub.reset();
    canceller.join();
    EXPECT_LE(runs->load(), 1);
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(ContextTest, ChildDroppedBeforeParentEnds) {
  // Children that go away unregister from the parent; cancelling it later
  // must not reach them.
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel_child] = WithTimeout(parent, seconds(100));
    if (i % 2 == 0) cancel_child();
  }
  auto [kept, cancel_kept] = WithCancel(parent);
  cancel();
  EXPECT_TRUE(IsErr(kept, errs::kCanceled));
}

}  // namespace
}  // namespace pelmo::kit
