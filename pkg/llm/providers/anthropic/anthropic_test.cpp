#include "pkg/llm/providers/anthropic/anthropic.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::providers::anthropic {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::Reply;
namespace ev = testing::anthropic_events;

const std::string kKey = "sk-ant-test-0123456789";

config::ProviderConfig Entry(const FakeVendor& v, std::string suffix = "") {
  config::ProviderConfig cfg;
  cfg.name = "claude";
  cfg.type = "anthropic";
  cfg.base_url = v.BaseURL() + suffix;
  cfg.api_key = kKey;
  return cfg;
}

// Retries without real waits.
common::RetryOptions NoWait() {
  common::RetryOptions o;
  o.sleep = [](const kit::Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
  return o;
}

std::shared_ptr<Client> Make(config::ProviderConfig cfg) {
  auto c = NewWithRetry(std::move(cfg), NoWait());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

llm::ChatRequest Hello() {
  llm::ChatRequest req;
  req.model = "claude-test";
  req.messages = {llm::Message{"user", {llm::ContentBlock::OfText("hello")}, false}};
  req.session_id = "abc";
  req.call_kind = "main";
  return req;
}

Reply TextReply(std::string text) {
  return std::move(Reply::Stream()
                       .Anthropic(ev::MessageStart(12, 1))
                       .Anthropic(ev::BlockStart(0, "text"))
                       .Anthropic(ev::TextDelta(0, text))
                       .Anthropic(ev::BlockStop(0))
                       .Anthropic(ev::MessageDelta("end_turn", 3))
                       .Anthropic(ev::MessageStop()));
}

TEST(AnthropicClientTest, SendsTheRequestAndStreamsTheReply) {
  FakeVendor v;
  v.Push(TextReply("Hi there"));
  auto client = Make(Entry(v, "//"));
  ASSERT_TRUE(client);
  const llm::ChatRequest req = Hello();
  auto stream = client->ChatStream(kit::Context::Background(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ(stream->Events().Capacity(), 32u);
  EXPECT_EQ(testing::DrainDescribed(*stream),
            (std::vector<std::string>{"usage:12/1/0/0", "text:Hi there", "finish:stop", "usage:0/3/0/0"}));

  auto reqs = v.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages") << "trailing slashes of the base URL are dropped";
  EXPECT_EQ(r.headers.Get("content-type"), "application/json");
  EXPECT_EQ(r.headers.Get("x-api-key"), kKey);
  EXPECT_EQ(r.headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.headers.Get("accept"), "text/event-stream");
  EXPECT_EQ(r.headers.Get("X-Pelmo-Session-Id"), "main.abc");
  EXPECT_EQ(r.headers.Get("X-Session-Id"), "abc");
  EXPECT_FALSE(r.headers.Has("authorization"));
  auto want = BuildRequestBody(kit::Context::Background(), req);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(r.body, *want);
}

TEST(AnthropicClientTest, OverloadedIsRetriedWithTheSameBody) {
  FakeVendor v;
  v.Push(Reply::JSON(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  v.Push(TextReply("ok"));
  auto client = Make(Entry(v));
  auto stream = client->ChatStream(kit::Context::Background(), Hello());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ(testing::DrainDescribed(*stream)[1], "text:ok");
  auto reqs = v.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].headers.Get("x-api-key"), kKey);
}

TEST(AnthropicClientTest, FailedRequestsComeBackClassifiedWithoutTheKey) {
  struct Case {
    Reply reply;
    errs::Kind kind;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::JSON(401, R"({"error":{"message":"invalid x-api-key )" + kKey + R"("}})"), errs::Kind::kAuth});
  cases.push_back({Reply::JSON(400, R"({"error":{"message":"prompt is too long for the context"}})"),
                   errs::Kind::kContextTooLong});
  for (auto& c : cases) {
    FakeVendor v;
    v.Push(std::move(c.reply));
    auto stream = Make(Entry(v))->ChatStream(kit::Context::Background(), Hello());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(errs::KindOf(stream.error()), c.kind) << stream.error().Text();
    EXPECT_EQ(stream.error().op(), "anthropic.ChatStream");
    EXPECT_EQ(stream.error().Text().find(kKey), std::string::npos) << stream.error().Text();
    EXPECT_EQ(v.RequestCount(), 1u);
  }
}

TEST(AnthropicClientTest, BadRequestIsRefusedBeforeSending) {
  FakeVendor v;
  llm::ChatRequest req = Hello();
  llm::ContentBlock video;
  video.type = "video";
  req.messages[0].content.push_back(video);
  auto stream = Make(Entry(v))->ChatStream(kit::Context::Background(), req);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().op(), "anthropic.convertBlock");
  EXPECT_EQ(v.RequestCount(), 0u);
}

// A body that ends before message_stop is a connection closed mid-reply:
// one network error event at the end, whatever arrived before it.
TEST(AnthropicClientTest, BodyEndingBeforeMessageStopIsABrokenStream) {
  const std::string cut = "error:network:network: anthropic.stream: stream ended without message_stop (reply cut short)";
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"a whole reply", TextReply("ok"), {"usage:12/1/0/0", "text:ok", "finish:stop", "usage:0/3/0/0"}},
      {"stop reason but no message_stop",
       std::move(Reply::Stream().Anthropic(ev::TextDelta(0, "a")).Anthropic(ev::MessageDelta("end_turn", 3))),
       {"text:a", "finish:stop", "usage:0/3/0/0", cut}},
      {"text, then the body ends", std::move(Reply::Stream().Anthropic(ev::TextDelta(0, "a"))), {"text:a", cut}},
      {"message_start only", std::move(Reply::Stream().Anthropic(ev::MessageStart(7, 1))), {"usage:7/1/0/0", cut}},
      {"an empty body", Reply::Stream(), {cut}},
  };
  for (auto& c : cases) {
    FakeVendor v;
    v.Push(std::move(c.reply));
    auto stream = Make(Entry(v))->ChatStream(kit::Context::Background(), Hello());
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    EXPECT_EQ(testing::DrainDescribed(*stream), c.want) << c.name;
  }
}

TEST(AnthropicClientTest, CancellingWhileStreamingClosesWithoutAnErrorEvent) {
  FakeVendor v;
  v.Push(std::move(Reply::Stream().Anthropic(ev::MessageStart(1)).Anthropic(ev::TextDelta(0, "partial")).Hang()));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto stream = Make(Entry(v))->ChatStream(ctx, Hello());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto first = stream->RecvFor(kit::Context::Background(), 10s);
  ASSERT_TRUE(first.ok());
  auto second = stream->RecvFor(kit::Context::Background(), 10s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value->text, "partial");
  cancel();
  auto rest = testing::Drain(*stream, 10s);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.events.empty()) << testing::Describe(rest.events.front());
  EXPECT_TRUE(v.WaitClientClosed(1, 10s));
}

TEST(AnthropicClientTest, TimeOutCutsAReplyThatIsStillStreaming) {
  FakeVendor v;
  v.Push(std::move(Reply::Stream().Anthropic(ev::TextDelta(0, "slow")).Hang()));
  config::ProviderConfig cfg = Entry(v);
  cfg.timeout_seconds = 1;
  auto stream = Make(cfg)->ChatStream(kit::Context::Background(), Hello());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto got = testing::DrainDescribed(*stream);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "text:slow");
  EXPECT_TRUE(got[1].starts_with("error:network:network: anthropic.ChatStream: sse: ")) << got[1];
}

TEST(AnthropicClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  FakeVendor v;
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) v.Push(TextReply("reply"));
  auto client = Make(Entry(v));
  std::vector<std::vector<std::string>> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto stream = client->ChatStream(kit::Context::Background(), Hello());
      if (stream) got[i] = testing::DrainDescribed(*stream);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g, (std::vector<std::string>{"usage:12/1/0/0", "text:reply", "finish:stop", "usage:0/3/0/0"}));
  }
}

TEST(AnthropicNewTest, EntryChecks) {
  config::ProviderConfig cfg;
  cfg.name = "claude";
  auto missing = New(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), errs::Kind::kConfig);
  EXPECT_EQ(missing.error().op(), "anthropic.New");
  EXPECT_EQ(missing.error().msg(), "provider \"claude\": api_key required");

  cfg.api_key = "k";
  cfg.base_url = "///";
  auto c = NewWithRetry(cfg, {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->base_url(), "https://api.anthropic.com");
  EXPECT_EQ((*c)->Name(), "claude");
  EXPECT_EQ((*c)->Type(), "anthropic");
}

}  // namespace
}  // namespace pelmo::providers::anthropic
