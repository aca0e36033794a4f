// The fixture itself: if it misplays a script, every provider test built on
// it tests the wrong thing.
#include "pkg/llm/providers/testing/fake_vendor.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/httpclient/client.h"

namespace pelmo::providers::testing {
namespace {

using namespace std::chrono_literals;

// Builds a POST whose two headers are known to the tests; x-test is there to be looked up again in
// the recorded request. BaseURL() ends without a slash, so path must bring its own leading one.
httpclient::Request Post(const FakeVendor& v, std::string path, std::string body) {
  httpclient::Request r;
  r.method = "POST";
  r.url = v.BaseURL() + path;
  r.headers.Set("content-type", "application/json");
  r.headers.Set("x-test", "1");
  r.body = std::move(body);
  return r;
}

// Two scripted replies meet three requests, so the third one finds the queue empty and shows the
// 418 fallback.
TEST(FakeVendorTest, AnswersInOrderAndRecordsRequests) {
  FakeVendor v;
  v.Push(Reply::JSON(401, R"({"error":"no"})"));
  v.Push(Reply::Stream().Data("one").Event("named", "two"));
  httpclient::Client http;
  auto first = http.Do(kit::Context::Background(), Post(v, "/a", "body-1"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->body, R"({"error":"no"})");
  auto second = http.Do(kit::Context::Background(), Post(v, "/b?x=1", "body-2"));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->headers.Get("content-type"), "text/event-stream");
  // The two steps went out as separate chunks, but the client hands back the body with the chunk
  // framing removed and the pieces joined.
  EXPECT_EQ(second->body, "data: one\n\nevent: named\ndata: two\n\n");
  auto third = http.Do(kit::Context::Background(), Post(v, "/c", ""));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 418) << "a request without a script must stand out";

  auto reqs = v.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a");
  EXPECT_EQ(reqs[0].body, "body-1");
  // The header was set as "x-test", so this also checks that the recorded headers are looked up
  // without regard to case.
  EXPECT_EQ(reqs[0].headers.Get("X-Test"), "1");
  EXPECT_EQ(reqs[1].target, "/b?x=1");
  EXPECT_EQ(reqs[1].body, "body-2");
  EXPECT_EQ(v.Pending(), 0u);
}

TEST(FakeVendorTest, ResponderAnswersWhatTheScriptLeavesFromTheRequest) {
  FakeVendor v;
  v.Push(Reply::JSON(200, R"({"scripted":true})"));
  // Set while a scripted reply is still queued, so the first answer shows that the queue takes
  // precedence over the responder.
  v.SetResponder([](const RecordedRequest& r) { return Reply::JSON(200, "{\"echo\":\"" + r.body + "\"}"); });
  httpclient::Client http;
  auto first = http.Do(kit::Context::Background(), Post(v, "/a", "one"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->body, R"({"scripted":true})") << "the script goes first";
  auto second = http.Do(kit::Context::Background(), Post(v, "/a", "two"));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->body, R"({"echo":"two"})");
  EXPECT_EQ(v.RequestCount(), 2u);
}

TEST(FakeVendorTest, CutEndsTheBodyWithATransportFailure) {
  FakeVendor v;
  v.Push(Reply::Stream().Data("partial").Cut());
  httpclient::Client http;
  // Open succeeds because the status and headers arrive whole; the cut can only show up while the
  // body is read.
  auto stream = http.Open(kit::Context::Background(), Post(v, "/", "x"));
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto all = (*stream)->ReadAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(errs::Is(all.error(), httpclient::kConnectionReset)) << all.error().Text();
}

TEST(FakeVendorTest, SilentAndHangNoticeTheClientLeaving) {
  FakeVendor v;
  v.Push(Reply::Silent());
  v.Push(Reply::Stream().Data("first").Hang());
  httpclient::Client http;
  {
    // Give up only once the server has the request: a client that leaves
    // before that never reached the reply.
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    // Do blocks this thread until it is cancelled, so the cancelling needs a thread of its own.
    // The init capture copies cancel, since a structured binding cannot be captured by plain name
    // before C++20.
    std::thread giver_up([&v, cancel = cancel] {
      v.WaitRequests(1, 10s);
      cancel();
    });
    auto r = http.Do(ctx, Post(v, "/", "x"));
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable thread ends the process.
    giver_up.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::Is(r.error(), errs::kCanceled)) << r.error().Text();
  }
  // The server notices the closed connection on its own thread, hence a wait and not a direct
  // check of the count.
  ASSERT_TRUE(v.WaitClientClosed(1, 10s));
  {
    auto stream = http.Open(kit::Context::Background(), Post(v, "/", "y"));
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    // Reading the first event proves that the reply had started, so the close below happens while
    // the server hangs in mid-stream.
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(*piece, "data: first\n\n");
  }  // dropping the stream closes the connection
  // The count is cumulative: one from the silent reply plus one from the hanging stream.
  EXPECT_TRUE(v.WaitClientClosed(2, 10s));
}

}  // namespace
}  // namespace pelmo::providers::testing
