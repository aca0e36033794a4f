#include "pkg/kit/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every blocking call in these tests runs under this guard, so a fault shows
// up as a failed expectation instead of a hung test.
constexpr auto kHangGuard = seconds(20);

class ChannelTest : public ::testing::Test {
 protected:
  Context guard_ = WithTimeout(Context::Background(), kHangGuard).first;
};
using SelectTest = ChannelTest;

// Gives other threads time to reach their blocking call. Only makes the
// interesting path (wake a parked call) likely; results never depend on it.
void LetOthersPark() {
  WithTimeout(Context::Background(), milliseconds(20)).first.Wait();
}

TEST_F(ChannelTest, BufferedKeepsOrderAndBound) {
  auto ch = MakeChannel<int>(3);
  EXPECT_EQ(ch->Capacity(), 3u);
  EXPECT_TRUE(ch->TrySend(1));
  ASSERT_TRUE(ch->Send(guard_, 2).has_value());
  EXPECT_TRUE(ch->TrySend(3));
  EXPECT_FALSE(ch->TrySend(4)) << "full: dropped, not queued";
  EXPECT_EQ(ch->Size(), 3u);

  for (int want : {1, 2, 3}) {
    auto r = ch->Recv(guard_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(ch->TryRecv().status, RecvStatus::kEmpty);
  EXPECT_EQ(ch->RecvFor(milliseconds(1)).status, RecvStatus::kTimeout);
}

TEST_F(ChannelTest, BlockedSendersKeepTheirTurn) {
  // Senders parked on a full channel enter it in order as room frees up.
  auto ch = MakeChannel<int>(1);
  ASSERT_TRUE(ch->TrySend(0));
  std::thread sender([&] {
    for (int i = 1; i <= 50; ++i) EXPECT_TRUE(ch->Send(guard_, i).has_value());
  });
  for (int want = 0; want <= 50; ++want) {
    auto r = ch->Recv(guard_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, want);
  }
  sender.join();
}

TEST_F(ChannelTest, UnbufferedIsARendezvous) {
  auto ch = MakeChannel<std::unique_ptr<int>>(0);
  // Nobody receiving: a non-blocking send fails and a blocking one waits
  // until its context gives up.
  EXPECT_FALSE(ch->TrySend(std::make_unique<int>(1)));
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  auto st = ch->Send(short_ctx, std::make_unique<int>(2));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kDeadlineExceeded));
  EXPECT_EQ(ch->Size(), 0u);
  EXPECT_EQ(ch->TryRecv().status, RecvStatus::kEmpty) << "the timed-out value must not linger";

  // A parked receiver lets TrySend through.
  auto got = std::async(std::launch::async, [&] { return ch->Recv(guard_); });
  while (!ch->TrySend(std::make_unique<int>(3))) {
    ASSERT_FALSE(guard_.Done());
    std::this_thread::yield();
  }
  auto r = got.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r.value, 3);

  // A blocking send returns once a receiver took the value.
  auto sent = std::async(std::launch::async,
                         [&] { return ch->Send(guard_, std::make_unique<int>(4)); });
  r = ch->Recv(guard_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r.value, 4);
  EXPECT_TRUE(sent.get().has_value());
}

TEST_F(ChannelTest, CloseWakesBlockedReceivers) {
  auto ch = MakeChannel<int>(0);
  std::vector<std::future<RecvResult<int>>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(std::async(std::launch::async, [&] { return ch->Recv(guard_); }));
  }
  LetOthersPark();
  ch->Close();
  for (auto& f : receivers) EXPECT_EQ(f.get().status, RecvStatus::kClosed);
}

TEST_F(ChannelTest, CloseWakesBlockedSendersAndKeepsQueuedValues) {
  auto ch = MakeChannel<int>(2);
  ASSERT_TRUE(ch->TrySend(1));
  ASSERT_TRUE(ch->TrySend(2));
  std::vector<std::future<errs::Status>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::async(std::launch::async, [&, i] { return ch->Send(guard_, 10 + i); }));
  }
  LetOthersPark();
  ch->Close();
  ch->Close();  // idempotent
  EXPECT_TRUE(ch->Closed());
  for (auto& f : senders) {
    auto st = f.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errs::Is(st.error(), errs::kClosed));
  }
  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(*ch->Recv(guard_).value, 1);
  EXPECT_EQ(*ch->TryRecv().value, 2);
  auto end = ch->Recv(guard_);
  EXPECT_EQ(end.status, RecvStatus::kClosed);
  EXPECT_TRUE(errs::Is(end.Err(), errs::kClosed));
  EXPECT_EQ(ch->TryRecv().status, RecvStatus::kClosed);

  // Sending on a closed channel is an error value, never a crash.
  auto st = ch->Send(guard_, 5);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kClosed));
  EXPECT_FALSE(ch->TrySend(6));
}

TEST_F(ChannelTest, BlockedCallsGiveUpWhenTheirContextEnds) {
  // A producer stuck on a full channel after its consumer stopped must come
  // back as soon as its context is cancelled.
  struct Row {
    const char* name;
    size_t capacity;
    bool by_deadline;
  };
  const Row rows[] = {
      {"full buffer, cancelled", 1, false},
      {"unbuffered, cancelled", 0, false},
      {"full buffer, deadline", 1, true},
  };
  for (const Row& row : rows) {
    auto ch = MakeChannel<int>(row.capacity);
    if (row.capacity > 0) {
      ASSERT_TRUE(ch->TrySend(1));
    }
    auto [ctx, cancel] =
        row.by_deadline ? WithTimeout(guard_, milliseconds(10)) : WithCancel(guard_);
    auto send = std::async(std::launch::async, [&] { return ch->Send(ctx, 2); });
    auto recv = std::async(std::launch::async, [&] {
      auto empty = MakeChannel<int>(row.capacity);
      return empty->Recv(ctx);
    });
    if (!row.by_deadline) {
      LetOthersPark();
      cancel();
    }
    const errs::Sentinel& want = row.by_deadline ? errs::kDeadlineExceeded : errs::kCanceled;
    auto st = send.get();
    ASSERT_FALSE(st.has_value()) << row.name;
    EXPECT_TRUE(errs::Is(st.error(), want)) << row.name << ": " << st.error().Text();
    auto r = recv.get();
    EXPECT_EQ(r.status, RecvStatus::kDone) << row.name;
    EXPECT_TRUE(errs::Is(r.Err(), want)) << row.name;
    // The abandoned value was not queued.
    EXPECT_EQ(ch->Size(), row.capacity) << row.name;
    if (row.capacity > 0) {
      EXPECT_EQ(*ch->TryRecv().value, 1) << row.name;
      EXPECT_EQ(ch->TryRecv().status, RecvStatus::kEmpty) << row.name;
    }
  }
}

TEST_F(ChannelTest, EndedContextWinsOverReadyChannel) {
  // Once the caller's context has ended, Send and Recv give up even when the
  // channel could proceed, so a stopped producer stops producing.
  auto ch = MakeChannel<int>(4);
  ASSERT_TRUE(ch->TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = ch->Send(ctx, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
  EXPECT_EQ(ch->Recv(ctx).status, RecvStatus::kDone);
  EXPECT_EQ(ch->Size(), 1u);
  // A ready value beats a zero time-out.
  auto r = ch->RecvFor(Context::Background(), Clock::duration::zero());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 1);
}

// Producers send distinct values, consumers receive until the channel is
// closed; every value must arrive exactly once.
TEST_F(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 1500;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}}) {
    auto ch = MakeChannel<int>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          // Mix the paths that park and the one that polls.
          if (i % 3 == 0) {
            while (!ch->TrySend(v)) {
              if (guard_.Done()) return;
              std::this_thread::yield();
            }
          } else if (!ch->Send(guard_, v).has_value()) {
            return;
          }
        }
      });
    }
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          auto r = c % 2 == 0 ? ch->Recv(guard_) : ch->RecvFor(guard_, milliseconds(1));
          if (r.status == RecvStatus::kTimeout) continue;
          if (!r.ok()) return;
          got[c].push_back(*r.value);
        }
      });
    }
    for (auto& t : producers) t.join();
    ch->Close();
    for (auto& t : consumers) t.join();

    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer}) << "capacity " << capacity;
    std::set<int> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "duplicates, capacity " << capacity;
    // One consumer sees each producer's values in the order they were sent.
    for (auto& g : got) {
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        int p = v / kPerProducer;
        EXPECT_GT(v, last[p]);
        last[p] = v;
      }
    }
  }
}

TEST_F(SelectTest, PicksTheReadyCase) {
  auto a = MakeChannel<int>(1);
  auto b = MakeChannel<std::string>(1);
  auto out = MakeChannel<double>(1);
  ASSERT_TRUE(b->TrySend("hello"));
  ASSERT_TRUE(out->TrySend(1.0));  // full: the send case cannot proceed
  std::string got;
  size_t picked = Select()
                      .Recv(a, [](RecvResult<int>) { ADD_FAILURE() << "a is empty"; })
                      .Recv(b, [&](RecvResult<std::string> r) { got = *r.value; })
                      .Send(out, 2.0, [](errs::Status) { ADD_FAILURE() << "out is full"; })
                      .Wait();
  EXPECT_EQ(picked, 1u);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(out->Size(), 1u);
}

TEST_F(SelectTest, ReadyCasesAreChosenFairly) {
  auto a = MakeChannel<int>(1);
  auto b = MakeChannel<int>(1);
  int counts[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    a->TrySend(1);
    b->TrySend(2);
    counts[Select().Recv(a).Recv(b).Wait()]++;
  }
  // Chance of a fair pick failing this: 2^-400 per side.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST_F(SelectTest, DefaultTimeoutAndContext) {
  auto ch = MakeChannel<int>(0);

  bool defaulted = false;
  EXPECT_EQ(Select().Recv(ch).Default([&] { defaulted = true; }).Wait(), 1u);
  EXPECT_TRUE(defaulted);

  bool timed_out = false;
  size_t picked =
      Select().Recv(ch).Done(guard_).After(milliseconds(5), [&] { timed_out = true; }).Wait();
  EXPECT_EQ(picked, 2u);
  EXPECT_TRUE(timed_out);

  auto [ctx, cancel] = WithCancel(guard_);
  std::thread canceller([&] {
    LetOthersPark();
    cancel();
  });
  std::optional<errs::Error> why;
  picked = Select()
               .Recv(ch)
               .Done(ctx, [&](const errs::Error& e) { why = e; })
               .After(kHangGuard)
               .Wait();
  EXPECT_EQ(picked, 1u);
  canceller.join();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(errs::Is(*why, errs::kCanceled));

  // The parked select left nothing behind on the channel.
  EXPECT_FALSE(ch->TrySend(1));
}

TEST_F(SelectTest, WakesForAValueOrACloseFromAnotherThread) {
  auto a = MakeChannel<int>(0);
  auto b = MakeChannel<int>(0);
  std::thread sender([&] { EXPECT_TRUE(b->Send(guard_, 7).has_value()); });
  int got = 0;
  size_t picked = Select()
                      .Recv(a, [](RecvResult<int>) { ADD_FAILURE() << "nothing sent on a"; })
                      .Recv(b, [&](RecvResult<int> r) { got = *r.value; })
                      .Done(guard_)
                      .Wait();
  sender.join();
  EXPECT_EQ(picked, 1u);
  EXPECT_EQ(got, 7);
  // The select is no longer a receiver on a.
  EXPECT_FALSE(a->TrySend(1));

  std::thread closer([&] {
    LetOthersPark();
    a->Close();
  });
  RecvResult<int> r;
  EXPECT_EQ(Select().Recv(a, [&](RecvResult<int> x) { r = std::move(x); }).Done(guard_).Wait(), 0u);
  closer.join();
  EXPECT_EQ(r.status, RecvStatus::kClosed);
}

TEST_F(SelectTest, SendCaseDeliversAndReportsClose) {
  auto ch = MakeChannel<int>(0);
  auto got = std::async(std::launch::async, [&] { return ch->Recv(guard_); });
  std::optional<errs::Status> sent;
  EXPECT_EQ(Select().Send(ch, 9, [&](errs::Status s) { sent = s; }).Done(guard_).Wait(), 0u);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->has_value());
  EXPECT_EQ(*got.get().value, 9);

  ch->Close();
  sent.reset();
  Select().Send(ch, 10, [&](errs::Status s) { sent = s; }).Wait();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  EXPECT_TRUE(errs::Is(sent->error(), errs::kClosed));
}

// Consumers select over two channels at once; values on both arrive exactly
// once, and a select woken by one channel never swallows a value of the other.
TEST_F(SelectTest, StressOverTwoChannels) {
  constexpr int kPerProducer = 1000;
  for (size_t capacity : {size_t{0}, size_t{4}}) {
    auto a = MakeChannel<int>(capacity);
    auto b = MakeChannel<int>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      auto ch = p % 2 == 0 ? a : b;
      producers.emplace_back([this, ch, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          if (!ch->Send(guard_, p * kPerProducer + i).has_value()) return;
        }
      });
    }
    std::atomic<int64_t> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        bool a_open = true;
        bool b_open = true;
        while ((a_open || b_open) && !guard_.Done()) {
          Select sel;
          auto take = [&](bool* open) {
            return [&, open](RecvResult<int> r) {
              if (!r.ok()) {
                *open = false;
                return;
              }
              sum += *r.value;
              count++;
            };
          };
          if (a_open) sel.Recv(a, take(&a_open));
          if (b_open) sel.Recv(b, take(&b_open));
          sel.Done(guard_).Wait();
        }
      });
    }
    for (auto& t : producers) t.join();
    a->Close();
    b->Close();
    for (auto& t : consumers) t.join();
    const int64_t n = 4 * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace pelmo::kit
