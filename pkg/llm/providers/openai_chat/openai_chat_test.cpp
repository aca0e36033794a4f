/*
 * Drives the OpenAI-compatible client end to end against a FakeVendor, which plays queued replies
 * and records the requests it gets. Make builds a client pointed at that vendor, with a Waits
 * object in place of real sleeping between attempts. The tests check both directions: the request
 * as sent, and the reply as a list of described events. Failures come in two forms: ChatStream
 * itself fails when the request is refused, while trouble after the stream has started arrives as
 * an error event.
 */
#include "pkg/llm/providers/openai_chat/openai_chat.h"

#include <gtest/gtest.h>

#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::providers::openai_chat {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::Reply;
namespace ev = testing::openai_events;

const std::string kKey = "sk-proj-test-0123456789";

// Stands in for the retry policy's sleep: it notes each requested delay and returns at once, so
// tests can check the waits without spending the time.
struct Waits {
  std::vector<std::chrono::milliseconds> seen;
  common::RetryOptions Options() {
    common::RetryOptions o;
    // Captures this, so the Waits object must stay in place and outlive every client made with its
    // options.
    o.sleep = [this](const kit::Context& ctx, std::chrono::milliseconds d) {
      seen.push_back(d);
      return ctx.Done();
    };
    return o;
  }
};

// Both v and w must outlive the returned client, which sends to v's URL and records into w. On
// failure it notes a test failure and returns null, which the callers do not check before use.
std::shared_ptr<Client> Make(const FakeVendor& v, Waits& w, std::string suffix = "/v1") {
  config::ProviderConfig cfg;
  cfg.name = "gateway";
  cfg.type = "openai_chat";
  cfg.base_url = v.BaseURL() + suffix;
  cfg.api_key = kKey;
  auto c = NewWithRetry(cfg, w.Options());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

// The session fields feed the request headers: call_kind "sub", session_id "abc" and sub_id "s7"
// are expected back as "sub.abc.s7".
llm::ChatRequest Hello() {
  llm::ChatRequest req;
  req.model = "gpt-test";
  req.messages = {llm::Message{"user", {llm::ContentBlock::OfText("hello")}, false}};
  req.session_id = "abc";
  req.call_kind = "sub";
  req.sub_id = "s7";
  return req;
}

TEST(OpenAIChatClientTest, SendsTheRequestAndStreamsTheReply) {
  FakeVendor v;
  // Two tool calls are interleaved: index 0, index 1, then index 0 again with no id or name. The
  // decoder must look up the id first seen for that index, so the last fragment has to come out as
  // a delta of call_1.
  v.Push(std::move(Reply::Stream()
                       .Data(ev::Reasoning("plan"))
                       .Data(ev::Content("Hi"))
                       .Data(ev::ToolCall(0, "call_1", "read", "{\"path\":"))
                       .Data(ev::ToolCall(1, "call_2", "ls", "{}"))
                       .Data(ev::ToolCall(0, "", "", "\"a\"}"))
                       .Data(ev::Finish("tool_calls"))
                       .Data(ev::Usage(30, 8, 10))
                       .Done()));
  Waits w;
  // The trailing slashes must be removed before the path is added; the target checked below is
  // "/v1/chat/completions", without doubled slashes.
  auto client = Make(v, w, "/v1///");
  const llm::ChatRequest req = Hello();
  auto stream = client->ChatStream(kit::Context::Background(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ(stream->Events().Capacity(), 32u);
  // The end events are due when the finish reason arrives, one for each open call, not when the
  // arguments happen to be complete JSON. Usage follows finish, so the decoder has to go on
  // reading chunks after the finish reason.
  EXPECT_EQ(testing::DrainDescribed(*stream),
            (std::vector<std::string>{"thinking:plan", "text:Hi", "start:call_1/read", "delta:call_1:{\"path\":",
                                      "start:call_2/ls", "delta:call_2:{}", "delta:call_1:\"a\"}", "end:call_1",
                                      "end:call_2", "finish:tool_calls", "usage:30/8/10/0"}));
  auto reqs = v.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.headers.Get("content-type"), "application/json");
  EXPECT_EQ(r.headers.Get("authorization"), "Bearer " + kKey);
  EXPECT_EQ(r.headers.Get("accept"), "text/event-stream");
  EXPECT_EQ(r.headers.Get("X-Pelmo-Session-Id"), "sub.abc.s7");
  EXPECT_EQ(r.headers.Get("X-Session-Id"), "abc");
  // Built from the same request, so this checks that the body is sent unchanged; what the body
  // contains is not examined here.
  auto want = BuildRequestBody(req);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(r.body, *want);
}

TEST(OpenAIChatClientTest, RateLimitWaitsAsAskedThenSucceeds) {
  FakeVendor v;
  // The header asks for 2 seconds, which must reach the sleep function as one wait of 2000ms
  // before the second attempt.
  v.Push(Reply::JSON(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "2"}}));
  v.Push(std::move(Reply::Stream().Data(ev::Content("ok")).Done()));
  Waits w;
  auto stream = Make(v, w)->ChatStream(kit::Context::Background(), Hello());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  // This reply ends with [DONE] but has no finish reason, so no finish event is expected, and no
  // error either.
  EXPECT_EQ(testing::DrainDescribed(*stream), std::vector<std::string>{"text:ok"});
  EXPECT_EQ(w.seen, std::vector<std::chrono::milliseconds>{2000ms});
}

TEST(OpenAIChatClientTest, RequestFailuresAreClassified) {
  struct Case {
    std::vector<Reply> replies;
    errs::Kind kind;
    size_t requests;
  };
  // The 401 quotes the key in its message, which gives the search for kKey below something to find
  // if it were not removed. The four 5xx replies are all used up: one first attempt and three
  // retries. The 400 is recognised as a too long context and, like the 401, is not retried.
  std::vector<Case> cases;
  cases.push_back({{Reply::JSON(401, R"({"error":{"message":"Incorrect API key provided: )" + kKey + R"("}})")},
                   errs::Kind::kAuth, 1});
  cases.push_back({{Reply::Full(500, "a"), Reply::Full(502, "b"), Reply::Full(503, "c"), Reply::Full(504, "d")},
                   errs::Kind::kNetwork, 4});
  cases.push_back({{Reply::JSON(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens, too long"}})")},
                   errs::Kind::kContextTooLong, 1});
  for (auto& c : cases) {
    // A new vendor for each case, so that RequestCount starts from zero.
    FakeVendor v;
    for (auto& r : c.replies) v.Push(std::move(r));
    Waits w;
    auto stream = Make(v, w)->ChatStream(kit::Context::Background(), Hello());
    // No stream exists yet when the vendor refuses the request, so the failure is the call's own
    // result and not an event.
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(errs::KindOf(stream.error()), c.kind) << stream.error().Text();
    EXPECT_EQ(stream.error().op(), "openai_chat.ChatStream");
    EXPECT_EQ(stream.error().Text().find(kKey), std::string::npos);
    EXPECT_EQ(v.RequestCount(), c.requests);
  }
}

TEST(OpenAIChatClientTest, CutAfterSomeTextIsANetworkErrorEvent) {
  FakeVendor v;
  v.Push(std::move(Reply::Stream().Data(ev::Content("par")).Cut()));
  Waits w;
  auto stream = Make(v, w)->ChatStream(kit::Context::Background(), Hello());
  // The call succeeds because the reply had begun; the cut can then be reported only as an event
  // in the stream.
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto got = testing::DrainDescribed(*stream);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "text:par");
  // The op is ChatStream, not the decoder's "openai_chat.stream": the error comes from reading the
  // body and not from StreamDecoder::End. Just the start is compared, leaving the rest of the text
  // free.
  EXPECT_TRUE(got[1].starts_with("error:network:network: openai_chat.ChatStream: sse: ")) << got[1];
}

// A body that simply ends, with neither a finish reason nor "[DONE]", is a
// connection closed mid-reply: one network error event at the end (so the
// agent retries it before any content, and never takes it for an answer).
TEST(OpenAIChatClientTest, BodyEndingWithoutFinishOrDoneIsABrokenStream) {
  // The text of the error StreamDecoder::End gives; it must match to the letter, as whole events
  // are compared.
  const std::string cut =
      "error:network:network: openai_chat.stream: stream ended without a finish_reason or [DONE] (reply cut short)";
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> want;
  };
  // Either a finish reason or [DONE] is enough to count as complete. Text or usage alone is not,
  // and an empty body gives just the error. An upstream error also counts as an end, so it must
  // not be followed by a second error about the cut.
  Case cases[] = {
      {"finish reason, no [DONE]", std::move(Reply::Stream().Data(ev::Content("a")).Data(ev::Finish("stop"))),
       {"text:a", "finish:stop"}},
      {"[DONE], no finish reason", std::move(Reply::Stream().Data(ev::Content("a")).Done()), {"text:a"}},
      {"text, then the body ends", std::move(Reply::Stream().Data(ev::Content("a"))), {"text:a", cut}},
      {"usage, then the body ends", std::move(Reply::Stream().Data(ev::Usage(5, 0))), {"usage:5/0/0/0", cut}},
      {"an empty body", Reply::Stream(), {cut}},
      {"an upstream error, then the body ends",
       std::move(Reply::Stream().Data(R"({"error":{"message":"boom","type":"server_error"}})")),
       {"error:protocol:protocol: openai_chat.stream: upstream error: boom (type=server_error code=none)"}},
  };
  for (auto& c : cases) {
    FakeVendor v;
    // Moves the reply out of the table, which is why cases is not const; each entry can be played
    // once.
    v.Push(std::move(c.reply));
    Waits w;
    auto stream = Make(v, w)->ChatStream(kit::Context::Background(), Hello());
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    EXPECT_EQ(testing::DrainDescribed(*stream), c.want) << c.name;
  }
}

// Needs no vendor, since both factories are checked without sending a request. The entry without a
// key must fail with the provider's name in quotes.
TEST(OpenAIChatNewTest, EntryChecks) {
  config::ProviderConfig cfg;
  cfg.name = "gw";
  auto missing = New(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), errs::Kind::kConfig);
  EXPECT_EQ(missing.error().op(), "openai_chat.New");
  EXPECT_EQ(missing.error().msg(), "provider \"gw\": api_key required");

  cfg.api_key = "k";
  // base_url is still empty here, so the default endpoint is expected, with its version path and
  // no trailing slash.
  auto c = NewWithRetry(cfg, {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->base_url(), "https://api.openai.com/v1");
  EXPECT_EQ((*c)->Type(), "openai_chat");
  EXPECT_EQ((*c)->Name(), "gw");
}

}  // namespace
}  // namespace pelmo::providers::openai_chat
