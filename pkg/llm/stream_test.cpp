/*
 * Checks that a model reply's reader thread ends whenever its consumer lets go, and that events
 * come out in order before the channel reports closed. The tests hand small producers to
 * Stream::Start, or ready-made events to FromEvents, and then watch the receiving end. Waits on a
 * live reader are bounded by a timeout or by polling.
 */
#include "pkg/llm/stream.h"

#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace pelmo::llm {
namespace {

using namespace std::chrono_literals;

StreamEvent Text(std::string t) {
  StreamEvent ev;
  ev.type = StreamEventType::kTextDelta;
  ev.text = std::move(t);
  return ev;
}

// A producer that sends until its context ends and records how it ended.
struct Flood {
  // Held through shared_ptr because the producer's lambda copies them to the reader thread, so
  // both sides see the same counters and neither depends on this struct staying alive.
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);

  StreamProducer Producer() const {
    return [sent = sent, returned = returned](const kit::Context& ctx, EventChannel& out) {
      while (out.Send(ctx, Text("x"))) ++*sent;
      *returned = true;
    };
  }
};

using testkit::Eventually;

TEST(StreamTest, ReaderBlockedOnAFullChannelEndsWhenTheConsumerLetsGo) {
  // Each row leaves the producer blocked on a full channel and then lets go
  // in one way; the producer must return in every one.
  struct Case {
    const char* name;
    std::function<void(Stream&, const kit::CancelFunc&)> let_go;
  };
  const Case cases[] = {
      {"stream destroyed", [](Stream& s, const kit::CancelFunc&) { Stream gone = std::move(s); }},
      {"stream cancelled", [](Stream& s, const kit::CancelFunc&) { s.Cancel(); }},
      {"caller's context cancelled", [](Stream&, const kit::CancelFunc& cancel) { cancel(); }},
      {"stream replaced by assignment", [](Stream& s, const kit::CancelFunc&) { s = Stream(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flood flood;
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    Stream s = Stream::Start(ctx, flood.Producer(), 4);
    // With capacity 4 and nobody receiving, four sends succeed and the fifth blocks, so sent
    // reaching 4 means the channel is full.
    ASSERT_TRUE(Eventually([&] { return *flood.sent >= 4; }));
    EXPECT_FALSE(*flood.returned);
    c.let_go(s, cancel);
    // Cancelling only signals the reader, so its return has to be polled for; destruction and
    // assignment have already waited for it inside Release.
    EXPECT_TRUE(Eventually([&] { return flood.returned->load(); })) << "the reader stayed blocked";
  }
}

TEST(StreamTest, EventsArriveInOrderAndTheStreamClosesAfterTheProducer) {
  Stream s = Stream::Start(kit::Context::Background(), [](const kit::Context& ctx, EventChannel& out) {
    for (int i = 0; i < 100; ++i) {
      if (!out.Send(ctx, Text(std::to_string(i)))) return;
    }
  });
  // A hundred events exceed the default capacity of 32, so the producer has to block and resume
  // along the way without losing or reordering any.
  for (int i = 0; i < 100; ++i) {
    auto r = s.RecvFor(kit::Context::Background(), 10s);
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r.value->text, std::to_string(i));
  }
  EXPECT_EQ(s.RecvFor(kit::Context::Background(), 10s).status, kit::RecvStatus::kClosed);
}

TEST(StreamTest, EmptyMovedFromAndPrefilledStreams) {
  Stream empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.Recv(kit::Context::Background()).status, kit::RecvStatus::kClosed);

  Stream filled = Stream::FromEvents({Text("a"), Text("b")});
  Stream moved = std::move(filled);
  EXPECT_FALSE(filled.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(moved.Recv(kit::Context::Background()).value->text, "a");
  EXPECT_EQ(moved.Recv(kit::Context::Background()).value->text, "b");
  // The background context never ends, so only the closed channel lets this third call return.
  EXPECT_EQ(moved.Recv(kit::Context::Background()).status, kit::RecvStatus::kClosed);
}

TEST(StreamTest, ConsumerContextEndingStopsAWaitWithoutTouchingTheStream) {
  // This producer sends nothing and returns only when the stream's own context ends, so the first
  // Recv can finish only through the consumer's context.
  Stream s = Stream::Start(kit::Context::Background(), [](const kit::Context& ctx, EventChannel&) { ctx.Wait(); });
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  EXPECT_EQ(s.Recv(ctx).status, kit::RecvStatus::kDone);
  s.Cancel();
  // Cancel ends the producer's wait, and the channel is closed after it returns, which turns the
  // result from kDone into kClosed.
  EXPECT_EQ(s.RecvFor(kit::Context::Background(), 10s).status, kit::RecvStatus::kClosed);
}

}  // namespace
}  // namespace pelmo::llm
