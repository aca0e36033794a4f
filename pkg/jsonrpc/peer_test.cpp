// Framing against an outside program: a standard-library Python peer.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/jsonrpc/connection.h"
#include "pkg/platform/process.h"

namespace pelmo::jsonrpc {
namespace {

using nlohmann::json;

kit::Context Bg() { return kit::Context::Background(); }

// Gives each test its own Python child, with conn_ reading the child's stdout and writing to its
// stdin.
class PythonPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SpawnOptions opts;
    opts.argv = {"/usr/bin/python3", std::string(PELMO_TEST_SOURCE_DIR) + "/testdata/peer.py"};
    opts.in = platform::Stdio::Pipe();
    opts.out = platform::Stdio::Pipe();
    opts.err = platform::Stdio::Inherit();
    auto proc = platform::Spawn(opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Text();
    proc_ = std::move(*proc);
    conn_ = std::make_unique<Connection>(proc_->ReleaseStdout(), proc_->ReleaseStdin());
    // Both handlers go in before Start: a "ready" line that found no handler would be logged and
    // dropped, and ready_ would stay 0.
    conn_->router().HandleNotification("ready", [this](const kit::Context&, const json&) { ++ready_; });
    conn_->router().Handle("ping", [this](const kit::Context&, const json&, json& result) -> std::optional<HandlerError> {
      ++pings_;
      result = json::object({{"from", "cpp"}});
      return std::nullopt;
    });
    conn_->Start();
  }
  void TearDown() override {
    conn_.reset();
    // proc_ is null when Spawn failed: the ASSERT in SetUp skips the test body, but TearDown still
    // runs.
    if (proc_) proc_->Terminate(std::chrono::seconds(2));
  }

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<Connection> conn_;
  // Atomic because the handlers count on the dispatch thread while the test thread reads.
  std::atomic<int> ready_{0}, pings_{0};
};

TEST_F(PythonPeer, RequestsNotificationsAndCallsBack) {
  auto sum = conn_->Call(Bg(), "add", json::array({1, 2, 39}));
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(*sum, 42);
  // Its first line, a notification, came through (handled on the dispatch
  // thread, so maybe a moment after the answer above).
  for (int i = 0; i < 2000 && ready_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls 2000 times at 10 ms, so a lost notification fails here after about 20
  // seconds instead of hanging.
  EXPECT_EQ(ready_.load(), 1);

  // Unicode, escapes and a large value survive both directions.
  json odd = {{"text", "gr\u00fc\u00dfe \"quoted\"\n\ttab \U0001F600"}, {"big", std::string(1 << 20, 'z')}};
  // big has 1 << 20 = 1048576 characters, more than a pipe usually buffers, so the line has to
  // cross in several pieces.
  auto echo = conn_->Call(Bg(), "echo", odd);
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  EXPECT_EQ(*echo, odd);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn_->Notify("note", i).has_value());
  // Notifications get no answer, so this request is what shows that all five arrived, in the order
  // sent.
  auto notes = conn_->Call(Bg(), "notes", json());
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(*notes, json::array({0, 1, 2, 3, 4}));

  // The peer asks us something (with a string id) before it answers.
  auto back = conn_->Call(Bg(), "ask_back", json());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->at("pong"), json({{"from", "cpp"}}));
  EXPECT_EQ(pings_.load(), 1);

  auto missing = conn_->Request(Bg(), "nope", "");
  // An error object from the peer is still an answer: Request succeeds and carries it in error.
  ASSERT_TRUE(missing.has_value());
  ASSERT_TRUE(missing->error.has_value());
  EXPECT_EQ(missing->error->code, kMethodNotFound);
}

TEST_F(PythonPeer, ExitingPeerEndsTheCallAtOnce) {
  auto r = conn_->Call(Bg(), "exit", json());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::Is(r.error(), kPeerClosed)) << r.error().Text();
  EXPECT_TRUE(conn_->Wait(Bg()).has_value());
}

}  // namespace
}  // namespace pelmo::jsonrpc
