/*
 * Feeds scripted event streams to the drainer and checks both of its outputs: the rebuilt reply
 * and the events shown to the user. Two helpers flatten these into strings, so that order and
 * content are compared together. The table covers streams that end by themselves or with an error
 * event, while the last two tests use a producer that stays open, because the flush timer and
 * cancellation matter only while the stream is still running.
 */
#include "pkg/agent/drain.h"

#include <gtest/gtest.h>

#include "pkg/agent/agent_testutil.h"

namespace pelmo::agent {
namespace {

using namespace testing;
using T = llm::StreamEventType;

std::string Blocks(const llm::Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (!out.empty()) out += " ";
    if (b.type == llm::kBlockText) out += "text:" + b.text;
    if (b.type == llm::kBlockThinking) out += "think:" + b.thinking;
    if (b.tool_use) out += "call:" + b.tool_use->id + "/" + b.tool_use->name + "=" + b.tool_use->input;
  }
  return out;
}

// Closes the sink first and then reads until nothing is left, so call it only after the drain has
// returned.
std::vector<std::string> Shown(EventSink& sink) {
  sink.Close();
  std::vector<std::string> out;
  while (true) {
    auto r = sink.channel()->TryRecv();
    if (!r.ok()) return out;
    if (r.value->type == EventType::kUsage) {
      out.push_back("usage");
    } else {
      out.push_back(std::string(EventTypeName(r.value->type)) + ":" + r.value->text);
    }
  }
}

llm::StreamEvent Start(std::string id, std::string name) {
  llm::StreamEvent e;
  e.type = T::kToolCallStart;
  e.tool_call_id = std::move(id);
  e.tool_call_name = std::move(name);
  return e;
}
// The id is filled in for realism only: the drainer appends each piece to whichever call is open.
llm::StreamEvent Delta(std::string id, std::string piece) {
  llm::StreamEvent e;
  e.type = T::kToolCallDelta;
  e.tool_call_id = std::move(id);
  e.tool_call_delta = std::move(piece);
  return e;
}
llm::StreamEvent End(std::string id) {
  llm::StreamEvent e;
  e.type = T::kToolCallEnd;
  e.tool_call_id = std::move(id);
  return e;
}

TEST(DrainStreamTest, RebuildsTheReplyAndBurstsTheText) {
  struct Case {
    const char* name;
    std::vector<llm::StreamEvent> events;
    std::string want_reply;
    std::vector<std::string> want_shown;
  };
  // Zero input tokens also exercise the guard that keeps the cache hit ratio from dividing by
  // zero.
  llm::StreamEvent usage;
  usage.type = T::kUsage;
  usage.usage = llm::Usage{0, 3, 0, 0, 0};
  llm::StreamEvent broken;
  broken.type = T::kError;
  broken.err = errs::Error::New(errs::Kind::kNetwork, "x", "cut");
  // In the case with two starts and no end between, the second start closes call 1, End("1") then
  // closes call 2, because ids are not compared, and End("2") finds nothing open. In the
  // thinking-then-text case the shown order follows arrival, but the reply puts the text block
  // first.
  const Case cases[] = {
      {"deltas within one burst become one event",
       {Ev(T::kTextDelta, "a"), Ev(T::kTextDelta, "b"), Ev(T::kTextDelta, "c"), Finish(llm::FinishReason::kStop)},
       "text:abc",
       {"assistant_text:abc"}},
      {"thinking then text: text block first, thinking shown first",
       {Ev(T::kThinkingDelta, "hm"), Ev(T::kTextDelta, "yes")},
       "text:yes think:hm",
       {"thinking:hm", "assistant_text:yes"}},
      {"text, call, text, call keep their own runs",
       {Ev(T::kTextDelta, "one"), Start("1", "f"), Delta("1", "{\"a\""), Delta("1", ":1}"), End("1"),
        Ev(T::kTextDelta, "two"), Start("2", "g"), End("2")},
       "text:one call:1/f={\"a\":1} text:two call:2/g={}",
       {"assistant_text:one", "assistant_text:two"}},
      {"two starts without an end between",
       {Start("1", "f"), Delta("1", "{}"), Start("2", "g"), Delta("2", "[1]"), End("1"), End("2")},
       "call:1/f={} call:2/g=[1]",
       {}},
      {"call never ended is kept at the close", {Start("1", "f"), Delta("1", "{\"p\":")}, "call:1/f={\"p\":", {}},
      {"usage flushes first and is shown", {Ev(T::kTextDelta, "t"), usage}, "text:t", {"assistant_text:t", "usage"}},
      {"empty delta still makes an event", {Ev(T::kTextDelta, "")}, "", {"assistant_text:"}},
      {"error closes runs and calls first",
       {Ev(T::kTextDelta, "so far"), Start("1", "f"), broken},
       "text:so far call:1/f={}",
       {"assistant_text:so far"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventSink sink;
    llm::Stream stream = llm::Stream::FromEvents(c.events);
    // Starts at -1 so that a callback with 0 can be told from no callback at all.
    int64_t seen_tokens = -1;
    auto got = DrainStream(kit::Context::Background(), stream, sink, [&](int64_t n) { seen_tokens = n; });
    EXPECT_EQ(Blocks(got.reply), c.want_reply);
    EXPECT_EQ(Shown(sink), c.want_shown);
    if (c.events.back().type == T::kUsage) {
      EXPECT_EQ(seen_tokens, 0) << "zero input tokens still reach the callback";
    }
    if (c.events.back().type == T::kError) {
      ASSERT_TRUE(got.err.has_value());
      EXPECT_EQ(errs::KindOf(*got.err), errs::Kind::kNetwork);
    }
  }
}

TEST(DrainStreamTest, FlushTimerShowsTextBeforeTheStreamEnds) {
  // The producer sends one delta and then stays open, so no later event, finish or close can flush
  // the text; only the timer can.
  EventSink sink;
  llm::Stream stream = llm::Stream::Start(kit::Context::Background(), [](const kit::Context& ctx, llm::EventChannel& out) {
    (void)out.Send(ctx, Ev(T::kTextDelta, "early"));
    ctx.Wait();
  });
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The drain runs on its own thread because it does not return until the context is cancelled.
  // The context is captured as a copy, while the stream and sink are captured by reference and
  // must outlive the join.
  std::thread drain([&, c = ctx] { DrainStream(c, stream, sink, nullptr); });
  // The limit is far above the 200 ms flush interval, so a slow machine does not fail the test.
  auto first = sink.channel()->RecvFor(30s);
  ASSERT_TRUE(first.ok()) << "the burst was held until the end";
  EXPECT_EQ(first.value->text, "early");
  cancel();
  drain.join();
}

TEST(DrainStreamTest, CancellationKeepsOnlyCompletedBlocks) {
  EventSink sink;
  llm::Stream stream = llm::Stream::Start(kit::Context::Background(), [](const kit::Context& ctx, llm::EventChannel& out) {
    // The tool call start completes "done run" as a block. The call itself and the text after it
    // are still open when the cancel comes.
    for (auto ev : {Ev(T::kTextDelta, "done run"), Start("1", "f"), Ev(T::kTextDelta, "open run")}) {
      if (!out.Send(ctx, ev)) return;
    }
    ctx.Wait();
  });
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread stopper([&] {
    Eventually([&] { return stream.Events().Size() == 0; });
    // An empty queue does not show that the last event was handled, so this pause leaves time for
    // that before the cancel.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto got = DrainStream(ctx, stream, sink, nullptr);
  stopper.join();
  ASSERT_TRUE(got.err.has_value());
  EXPECT_TRUE(errs::Is(*got.err, errs::kCanceled));
  EXPECT_EQ(Blocks(got.reply), "text:done run") << "the open call and the open run are not kept";
}

}  // namespace
}  // namespace pelmo::agent
