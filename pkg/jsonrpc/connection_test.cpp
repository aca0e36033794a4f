#include "pkg/jsonrpc/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/jsonrpc/test_util.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::jsonrpc {
namespace {

using nlohmann::json;
using testing::LineReader;

kit::Context Bg() { return kit::Context::Background(); }

// A one-shot latch the handlers wait on; it also gives up when their
// context ends, as a handler must.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool WaitOpen(const kit::Context& ctx) {
    auto sub = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }
  bool WaitFor(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Two connections talking to each other over a socket pair.
struct Pair {
  std::unique_ptr<Connection> a, b;
  explicit Pair(ConnectionOptions opts = {}) {
    auto [x, y] = testing::SocketPair();
    auto x2 = testing::Dup(x);
    auto y2 = testing::Dup(y);
    a = std::make_unique<Connection>(std::move(x), std::move(x2), opts);
    b = std::make_unique<Connection>(std::move(y), std::move(y2), opts);
  }
  void Start() {
    a->Start();
    b->Start();
  }
};

void AddEcho(Router& r) {
  r.Handle("echo", [](const kit::Context&, const json& params, json& result) -> std::optional<HandlerError> {
    result = params;
    return std::nullopt;
  });
}

TEST(Connection, CallsBothWays) {
  Pair p;
  p.a->router().Handle("add", [](const kit::Context&, const json& params, json& result) -> std::optional<HandlerError> {
    result = params.at(0).get<int>() + params.at(1).get<int>();
    return std::nullopt;
  });
  // The "server" side asks the client something while answering it.
  p.a->router().Handle("ask", [&](const kit::Context& ctx, const json&, json& result) -> std::optional<HandlerError> {
    auto pong = p.a->Call(ctx, "ping", json::object());
    if (!pong) return HandlerError{InternalError(pong.error())};
    result = {{"client_said", *pong}};
    return std::nullopt;
  });
  p.b->router().Handle("ping", [](const kit::Context&, const json&, json& result) -> std::optional<HandlerError> {
    result = json::object();
    return std::nullopt;
  });
  p.Start();

  auto sum = p.b->Call(Bg(), "add", json::array({2, 3}));
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(*sum, 5);
  auto pong = p.a->Call(Bg(), "ping", json());
  ASSERT_TRUE(pong.has_value()) << pong.error().Text();
  EXPECT_EQ(*pong, json::object());
  auto nested = p.b->Call(Bg(), "ask", json());
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  EXPECT_EQ(*nested, json({{"client_said", json::object()}}));
}

TEST(Connection, ConcurrentCallsGetTheirOwnAnswers) {
  Pair p;
  // Later-sent calls are answered sooner, so answers come back out of order.
  p.a->router().Handle("slow_echo", [](const kit::Context&, const json& params, json& result) -> std::optional<HandlerError> {
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (params.at("n").get<int>() % 7)));
    result = params;
    return std::nullopt;
  });
  p.Start();
  constexpr int kThreads = 12, kCalls = 40;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        json params = {{"t", t}, {"n", kCalls - i}};
        auto r = p.b->Call(Bg(), "slow_echo", params);
        if (!r) {
          ++failed;
        } else if (*r != params) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Connection, NotificationsRunInOrderAndBeforeLaterRequests) {
  Pair p;
  std::mutex mu;
  std::vector<int> seen;
  p.a->router().HandleNotification("note", [&](const kit::Context&, const json& params) {
    // An uneven pace: an unordered dispatch would shuffle them.
    if (params.get<int>() % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    seen.push_back(params.get<int>());
  });
  p.a->router().Handle("count", [&](const kit::Context&, const json&, json& result) -> std::optional<HandlerError> {
    std::lock_guard lock(mu);
    result = seen.size();
    return std::nullopt;
  });
  p.Start();
  constexpr int kNotes = 200;
  for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(p.b->Notify("note", i).has_value());
  auto count = p.b->Call(Bg(), "count", json());
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, kNotes);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), size_t{kNotes});
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Connection, AFullNotificationQueueHoldsTheReaderAndLosesNothing) {
  Gate gate;  // outlives the connections, whose handlers use it
  ConnectionOptions opts;
  opts.max_queued_messages = 2;
  Pair p(opts);
  std::mutex mu;
  std::vector<int> seen;
  p.a->router().HandleNotification("note", [&](const kit::Context& ctx, const json& params) {
    if (params.get<int>() == 0) gate.WaitOpen(ctx);
    std::lock_guard lock(mu);
    seen.push_back(params.get<int>());
  });
  AddEcho(p.a->router());
  AddEcho(p.b->router());
  p.Start();
  constexpr int kNotes = 10;
  for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(p.b->Notify("note", i).has_value());
  // The answer to a's call comes after the notes on the same stream: with
  // the first note's handler held and two more queued, a's reader waits at
  // the bound and does not get to it.
  auto [ctx, cancel] = kit::WithTimeout(Bg(), std::chrono::milliseconds(300));
  auto held = p.a->Call(ctx, "echo", "x");
  ASSERT_FALSE(held.has_value()) << "the reader read past a full queue";
  EXPECT_TRUE(errs::Is(held.error(), errs::kDeadlineExceeded)) << held.error().Text();
  gate.Open();
  auto echo = p.b->Call(Bg(), "echo", "after");
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  auto back = p.a->Call(Bg(), "echo", "y");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), size_t{kNotes}) << "a notification was dropped at the bound";
  for (int i = 0; i < kNotes; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Connection, SlowRequestDoesNotStopLaterMessages) {
  Gate cancel;  // outlives the connections, whose handlers use it
  Pair p;
  p.a->router().Handle("prompt", [&](const kit::Context& ctx, const json&, json& result) -> std::optional<HandlerError> {
    result = cancel.WaitOpen(ctx) ? "cancelled" : "context ended";
    return std::nullopt;
  });
  p.a->router().HandleNotification("cancel", [&](const kit::Context&, const json&) { cancel.Open(); });
  AddEcho(p.a->router());
  p.Start();
  errs::Result<json> prompt = errs::Fail("not run");
  std::thread caller([&] { prompt = p.b->Call(Bg(), "prompt", json()); });
  // A request and a notification sent while the prompt runs are both served.
  auto echo = p.b->Call(Bg(), "echo", "x");
  ASSERT_TRUE(echo.has_value());
  ASSERT_TRUE(p.b->Notify("cancel", json()).has_value());
  caller.join();
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Text();
  EXPECT_EQ(*prompt, "cancelled");
}

TEST(Connection, PeerAnswersUnknownMethodsAndHandlerFailures) {
  Pair p;
  p.a->router().Handle("throws", [](const kit::Context&, const json&, json&) -> std::optional<HandlerError> {
    throw std::runtime_error("boom");
  });
  p.a->router().Handle("refuses", [](const kit::Context&, const json&, json&) -> std::optional<HandlerError> {
    return HandlerError{RpcError{-32002, "session not found", ""}};
  });
  p.a->router().Handle("bad_params", [](const kit::Context&, const json& params, json& result) -> std::optional<HandlerError> {
    result = params.at("missing");  // throws: nlohmann's out_of_range
    return std::nullopt;
  });
  p.Start();
  struct Case {
    const char* method;
    int code;
    std::string message;
  } cases[] = {
      {"nope", kMethodNotFound, "method not found: nope"},
      {"throws", kInternalError, "boom"},
      {"refuses", -32002, "session not found"},
  };
  for (const auto& c : cases) {
    auto r = p.b->Request(Bg(), c.method, "{}");
    ASSERT_TRUE(r.has_value()) << c.method;
    ASSERT_TRUE(r->error.has_value()) << c.method;
    EXPECT_EQ(r->error->code, c.code) << c.method;
    EXPECT_EQ(r->error->message, c.message) << c.method;
  }
  auto bad = p.b->Request(Bg(), "bad_params", "{}");
  ASSERT_TRUE(bad.has_value() && bad->error.has_value());
  EXPECT_EQ(bad->error->code, kInternalError);
  // Call turns the error object into an error, code in the text.
  auto call = p.b->Call(Bg(), "refuses", json::object());
  ASSERT_FALSE(call.has_value());
  EXPECT_TRUE(errs::Is(call.error(), errs::Kind::kProtocol));
  EXPECT_NE(call.error().Text().find("jsonrpc -32002: session not found"), std::string::npos) << call.error().Text();
  // And the connection is still fine.
  AddEcho(p.a->router());
  auto echo = p.b->Call(Bg(), "echo", 1);
  ASSERT_TRUE(echo.has_value());
}

TEST(Connection, CancelledAndTimedOutCallsEndAndLateAnswersAreDropped) {
  Gate release;
  Pair p;
  std::atomic<int> started{0};
  p.a->router().Handle("hang", [&](const kit::Context& ctx, const json&, json& result) -> std::optional<HandlerError> {
    ++started;
    release.WaitOpen(ctx);
    result = "late";
    return std::nullopt;
  });
  AddEcho(p.a->router());
  p.Start();

  auto [ctx, cancel] = kit::WithCancel(Bg());
  errs::Result<json> cancelled = errs::Fail("not run");
  std::thread caller([&, ctx = ctx] { cancelled = p.b->Call(ctx, "hang", json()); });
  while (started.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cancel();
  caller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errs::Is(cancelled.error(), errs::kCanceled)) << cancelled.error().Text();
  EXPECT_EQ(cancelled.error().Text().rfind("jsonrpc: call hang: ", 0), 0u) << cancelled.error().Text();

  auto [tctx, tcancel] = kit::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto timed = p.b->Call(tctx, "hang", json());
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(errs::Is(timed.error(), errs::kDeadlineExceeded)) << timed.error().Text();

  // Both handlers now answer; the answers find nobody waiting and are dropped.
  release.Open();
  auto echo = p.b->Call(Bg(), "echo", "still here");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, "still here");
}

TEST(Connection, PeerGoneEndsWaitingCallsAtOnce) {
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2));
  conn.Start();
  std::vector<errs::Result<json>> results(4, errs::Fail("not run"));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = conn.Call(Bg(), "never", json()); });
  }
  // Wait until all four requests have reached the peer, then it goes away.
  LineReader reader(theirs.get());
  for (size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(reader.Next().has_value());
  theirs.reset();
  for (auto& t : callers) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::Is(r.error(), kPeerClosed)) << r.error().Text();
  }
  EXPECT_TRUE(conn.Wait(Bg()).has_value());  // end of input is no error
  EXPECT_TRUE(conn.Done());
  auto after = conn.Call(Bg(), "never", json());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errs::Is(after.error(), kPeerClosed)) << after.error().Text();
}

// A caller whose call failed because the connection ended asks Done() to
// decide whether to start its server again; it must never be told "still
// up". The reader wakes the callers, so the ending has to be recorded first.
// Many short rounds, since the wrong order loses only a narrow race.
TEST(Connection, ACallEndedByTheConnectionsEndFindsItDone) {
  for (int round = 0; round < 300; ++round) {
    auto [mine, theirs] = testing::SocketPair();
    auto mine2 = testing::Dup(mine);
    Connection conn(std::move(mine), std::move(mine2));
    conn.Start();
    std::atomic<bool> done_when_failed{false};
    std::thread caller([&] {
      auto r = conn.Request(Bg(), "never", "{}");
      done_when_failed = !r.has_value() && conn.Done();
    });
    LineReader reader(theirs.get());
    ASSERT_TRUE(reader.Next().has_value());
    theirs.reset();
    caller.join();
    ASSERT_TRUE(done_when_failed.load()) << "round " << round;
  }
}

// A peer that writes its last messages and shuts its side at once: after
// Wait, Drain lets what was read finish (the slow note and the request both
// run, the answer still goes out), and a bounded Drain gives up.
TEST(Connection, DrainFinishesWhatWasReadBeforeThePeerLeft) {
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2));
  std::atomic<int> notes{0};
  Gate release;
  conn.router().HandleNotification("slow_note", [&](const kit::Context&, const json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++notes;
  });
  conn.router().Handle("held", [&](const kit::Context& ctx, const json&, json& result) -> std::optional<HandlerError> {
    release.WaitOpen(ctx);
    result = "done";
    return std::nullopt;
  });
  conn.Start();
  ASSERT_TRUE(testing::WriteAll(theirs.get(), R"({"jsonrpc":"2.0","method":"slow_note"})" "\n"
                                              R"({"jsonrpc":"2.0","id":7,"method":"held"})" "\n"));
  ::shutdown(theirs.get(), SHUT_WR);
  EXPECT_TRUE(conn.Wait(Bg()).has_value());
  {
    auto [short_ctx, cancel] = kit::WithTimeout(Bg(), std::chrono::milliseconds(200));
    EXPECT_FALSE(conn.Drain(short_ctx)) << "the held request is still running";
    cancel();
  }
  release.Open();
  EXPECT_TRUE(conn.Drain(Bg()));
  EXPECT_EQ(notes.load(), 1) << "the note read before the end ran";
  LineReader reader(theirs.get());
  auto reply = reader.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)["result"], "done");
}

TEST(Connection, CloseEndsCallsAndRefusesNewOnes) {
  Gate never;
  Pair p;
  p.a->router().Handle("hang", [&](const kit::Context& ctx, const json&, json&) -> std::optional<HandlerError> {
    never.WaitOpen(ctx);
    return std::nullopt;
  });
  p.Start();
  errs::Result<json> r = errs::Fail("not run");
  std::thread caller([&] { r = p.b->Call(Bg(), "hang", json()); });
  // Close while the call waits (or just before it is sent: both must end it).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.b->Close();
  caller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::Is(r.error(), kConnectionClosed)) << r.error().Text();
  auto after = p.b->Call(Bg(), "hang", json());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errs::Is(after.error(), kConnectionClosed));
  EXPECT_FALSE(p.b->Notify("x", json()).has_value());
  // The other side sees the end of its input, and its hanging handler's
  // context ends when it is closed in turn (the destructor joins it).
  EXPECT_TRUE(p.a->Wait(Bg()).has_value());
}

TEST(Connection, HandlerMayCloseTheConnectionAfterItsAnswer) {
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2));
  conn.router().Handle("fatal", [](const kit::Context&, const json&, json&) -> std::optional<HandlerError> {
    return HandlerError{RpcError{-32002, "unknown session", ""}, true};
  });
  conn.Start();
  ASSERT_TRUE(testing::WriteAll(theirs.get(), R"({"jsonrpc":"2.0","id":1,"method":"fatal"})" "\n"));
  LineReader reader(theirs.get());
  auto reply = reader.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"unknown session"}})"));
  EXPECT_EQ(reader.Next(), std::nullopt);  // then the end of the stream
  EXPECT_TRUE(conn.Wait(Bg()).has_value());
}

// One raw line in; the lines it must produce (none for nothing). Each case is
// followed by an echo request, so "no reply" is told apart from "late reply".
TEST(Connection, RawLinesFromThePeer) {
  struct Case {
    std::string line;
    std::vector<std::string> replies;
    const char* fault;
  };
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  const Case cases[] = {
      {"this is not json", {parse_error}, "garbage kills the connection or is ignored"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])", {parse_error}, "batch is half handled"},
      {"   ", {parse_error}, "blank-looking line dropped silently"},
      {"", {}, "an empty line answered"},
      {R"({"jsonrpc":"2.0","id":"s-1","method":"echo","params":[1]})",
       {R"({"jsonrpc":"2.0","id":"s-1","result":[1]})"},
       "string id not echoed as given"},
      {R"({"jsonrpc":"2.0","id":12.0,"method":"echo","params":2})",
       {R"({"jsonrpc":"2.0","id":12.0,"result":2})"},
       "numeric id rewritten"},
      {R"({"jsonrpc":"2.0","id":3,"method":"echo"})" "\r", {R"({"jsonrpc":"2.0","id":3,"result":null})"},
       "CRLF line not decoded"},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", {}, "a null id answered like a request"},
      {R"({"jsonrpc":"2.0","method":"nope"})", {}, "an unknown notification answered"},
      {R"({"jsonrpc":"2.0","id":99,"result":1})", {}, "a stray response answered"},
      {R"({"jsonrpc":"2.0","id":true,"method":"echo"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: id is neither a number nor a string"}})"},
       "a boolean id accepted"},
      {R"({"jsonrpc":"2.0","id":4,"method":"nope"})",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: nope"}})"},
       "unknown method not answered"},
  };
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2));
  AddEcho(conn.router());
  conn.Start();
  LineReader reader(theirs.get());
  int marker = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ++marker;
    std::string probe = R"({"jsonrpc":"2.0","id":)" + std::to_string(marker) + R"(,"method":"echo","params":"probe"})";
    ASSERT_TRUE(testing::WriteAll(theirs.get(), c.line + "\n" + probe + "\n"));
    // Requests run side by side, so the probe's answer may come first.
    std::multiset<std::string> want(c.replies.begin(), c.replies.end());
    want.insert(R"({"jsonrpc":"2.0","id":)" + std::to_string(marker) + R"(,"result":"probe"})");
    std::multiset<std::string> got;
    for (size_t i = 0; i < want.size(); ++i) {
      auto line = reader.Next();
      ASSERT_TRUE(line.has_value());
      got.insert(*line);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Connection, OverlongLineIsRefusedAndReadingGoesOn) {
  ConnectionOptions opts;
  opts.max_line_bytes = 1024;
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2), opts);
  AddEcho(conn.router());
  conn.Start();
  LineReader reader(theirs.get());
  auto request = [](int id, size_t total) {
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"echo","params":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  // Exactly at the limit passes; one byte over is refused, also when it
  // comes in many pieces.
  ASSERT_TRUE(testing::WriteAll(theirs.get(), request(1, 1024) + "\n"));
  auto ok = reader.Next();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(json::parse(*ok).at("id"), 1);
  std::string over = request(2, 1025) + "\n" + request(3, 200 * 1024) + "\n" + request(4, 100) + "\n";
  for (size_t off = 0; off < over.size(); off += 333) ASSERT_TRUE(testing::WriteAll(theirs.get(), over.substr(off, 333)));
  const std::string too_large = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large"}})";
  EXPECT_EQ(reader.Next(), too_large);
  EXPECT_EQ(reader.Next(), too_large);
  auto last = reader.Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json::parse(*last).at("id"), 4);
}

TEST(Connection, OverlongLineEndsTheConnectionWhenAskedWithoutReadingItsRest) {
  // A child server that writes a line without end: the waiting call fails as
  // soon as the bound is passed, and so does every later one.
  ConnectionOptions opts;
  opts.max_line_bytes = 64 * 1024;
  opts.end_on_long_line = true;
  opts.answer_bad_lines = false;
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2), opts);
  conn.Start();
  LineReader reader(theirs.get());
  std::optional<errs::Result<Reply>> answer;
  std::thread caller([&] { answer = conn.Request(Bg(), "tools/call", "{}"); });
  ASSERT_TRUE(reader.Next().has_value());  // the request went out
  // A good line first, then one that never ends: the peer keeps writing
  // until its socket buffer is full, then waits for a reader that is gone.
  const std::string chunk(16 * 1024, 'x');
  ASSERT_TRUE(testing::WriteAll(theirs.get(), R"({"jsonrpc":"2.0","method":"n"})" "\n"));
  std::atomic<size_t> sent{0};
  std::thread flood([&, fd = theirs.get()] {
    for (int i = 0; i < 64 * 1024; ++i) {  // 1 GiB: far past the bound
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  caller.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_TRUE(errs::Is(answer->error(), kLineTooLong)) << answer->error().Text();
  EXPECT_TRUE(conn.Done());
  auto waited = conn.Wait(Bg());
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errs::Is(waited.error(), kLineTooLong));
  auto later = conn.Request(Bg(), "tools/call", "{}");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(errs::Is(later.error(), kLineTooLong));
  // The reading stopped near the bound, not at the end of the flood.
  ::shutdown(theirs.get(), SHUT_RDWR);
  conn.Close();
  flood.join();
  EXPECT_LT(sent.load(), size_t{64} << 20);
}

TEST(Connection, QuietModeDropsBadLinesAndOtherNotificationsReachTheirHandler) {
  // A child server's stray output must not be answered: the reply would be
  // more unexpected input for it. Good lines around the bad ones still work.
  ConnectionOptions opts;
  opts.max_line_bytes = 1024;
  opts.answer_bad_lines = false;
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2), opts);
  AddEcho(conn.router());
  std::mutex mu;
  std::vector<std::string> others;
  conn.router().HandleOtherNotifications([&](const kit::Context&, const std::string& method, const json& params) {
    std::lock_guard lock(mu);
    others.push_back(method + " " + params.dump());
  });
  conn.Start();
  LineReader reader(theirs.get());
  std::string input = "not json at all\n" + std::string(5000, 'z') + "\n" +
                      R"({"jsonrpc":"2.0","id":true,"method":"echo"})" "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})" "\n" +
                      R"({"jsonrpc":"2.0","id":7,"method":"echo","params":"after"})" "\n";
  ASSERT_TRUE(testing::WriteAll(theirs.get(), input));
  EXPECT_EQ(reader.Next(), R"({"jsonrpc":"2.0","id":7,"result":"after"})");
  EXPECT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(mu);
    return others.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(others.at(0), R"(notifications/message {"level":"info"})");
}

TEST(Connection, DefaultLimitTakesLargeMessages) {
  Pair p;
  AddEcho(p.a->router());
  p.Start();
  std::string big(3 << 20, 'y');  // several read chunks and socket buffers
  auto r = p.b->Call(Bg(), "echo", big);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->get<std::string>().size(), big.size());
}

TEST(Connection, InOrderPolicyRunsRequestsOneByOne) {
  ConnectionOptions opts;
  opts.requests = RequestPolicy::kInOrder;
  Pair p(opts);
  std::atomic<int> running{0}, overlap{0};
  std::mutex mu;
  std::vector<int> order;
  p.a->router().Handle("step", [&](const kit::Context&, const json& params, json& result) -> std::optional<HandlerError> {
    if (running.fetch_add(1) != 0) ++overlap;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mu);
      order.push_back(params.get<int>());
    }
    running.fetch_sub(1);
    result = true;
    return std::nullopt;
  });
  p.Start();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto r = p.b->Call(Bg(), "step", i);
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(overlap.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(order.size(), 8u);
}

}  // namespace
}  // namespace pelmo::jsonrpc

namespace pelmo::jsonrpc {
namespace {

TEST(Connection, RequestFloodIsCappedNotRunOnEndlessThreads) {
  ConnectionOptions opts;
  opts.max_active_requests = 2;
  Gate release;
  std::atomic<int> started{0};
  auto [mine, theirs] = testing::SocketPair();
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2), opts);
  conn.router().Handle("hold", [&](const kit::Context& ctx, const json&, json& result) -> std::optional<HandlerError> {
    ++started;
    release.WaitOpen(ctx);
    result = "done";
    return std::nullopt;
  });
  conn.Start();
  LineReader reader(theirs.get());
  ASSERT_TRUE(testing::WriteAll(theirs.get(), R"({"id":1,"method":"hold"})" "\n" R"({"id":2,"method":"hold"})" "\n"));
  for (int i = 0; i < 2000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started.load(), 2);
  ASSERT_TRUE(testing::WriteAll(theirs.get(), R"({"id":3,"method":"hold"})" "\n"));
  EXPECT_EQ(reader.Next(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"too many requests in progress"}})");
  release.Open();
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto line = reader.Next();
    ASSERT_TRUE(line.has_value());
    answers.insert(*line);
  }
  EXPECT_EQ(answers, (std::set<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"done"})",
                                            R"({"jsonrpc":"2.0","id":2,"result":"done"})"}));
  // Finished handlers free their places. A place is free once its
  // handler's thread has ended, a moment after its answer went out: a
  // request sent in that moment is still refused, and one sent once the
  // thread is gone runs.
  std::string answer;
  for (int id = 4; id < 4 + 2000; ++id) {
    ASSERT_TRUE(testing::WriteAll(theirs.get(), fmt::format(R"({{"id":{},"method":"hold"}})" "\n", id)));
    auto line = reader.Next();
    ASSERT_TRUE(line.has_value());
    answer = *line;
    if (answer.find("too many requests in progress") == std::string::npos) {
      EXPECT_EQ(answer, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"done"}})", id));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(answer.find("\"result\":\"done\""), std::string::npos) << answer;
}

TEST(Connection, CloseIsNotHeldUpByAWriteToAPeerThatStoppedReading) {
  auto [mine, theirs] = testing::SocketPair();  // theirs is never read
  auto mine2 = testing::Dup(mine);
  Connection conn(std::move(mine), std::move(mine2));
  conn.Start();
  std::atomic<bool> write_returned{false};
  errs::Status sent;
  std::thread writer([&] {
    sent = conn.Notify("big", std::string(8 << 20, 'q'));  // far more than the socket buffers
    write_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    conn.Close();
    closed = true;
  });
  // A bound only against a hang: under a sanitizer on a busy machine the
  // write alone takes seconds.
  for (int i = 0; i < 12000 && !(closed && write_returned); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed.load()) << "Close waited for the stuck writer";
  EXPECT_TRUE(write_returned.load()) << "the stuck write was not woken";
  closer.join();
  writer.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(errs::Is(sent.error(), kConnectionClosed)) << sent.error().Text();
}

}  // namespace
}  // namespace pelmo::jsonrpc
