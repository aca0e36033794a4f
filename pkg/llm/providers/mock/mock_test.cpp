/*
 * Runs the mock client through real streams and compares the events as short strings such as
 * "text:..." or "usage:1/1/0/0". Chat starts a reply and drains it to the end, so calls made one
 * after another take scripts in the order they were pushed. The tests cover the echo reply,
 * splitting into pieces, scripted replies and their defaults, cancelling in mid-reply, and the
 * factory's names. Tests that look at single events or cancel midway use the stream directly.
 */
#include "pkg/llm/providers/mock/mock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/testing/drain.h"

namespace pelmo::providers::mock {
namespace {

using namespace std::chrono_literals;

llm::ChatRequest Says(std::vector<llm::Message> messages) {
  llm::ChatRequest req;
  req.messages = std::move(messages);
  return req;
}

llm::Message User(std::vector<llm::ContentBlock> blocks) { return llm::Message{"user", std::move(blocks), false}; }

// Returns the whole reply as described events. A failed start is recorded as a test failure and
// gives an empty list, since the stream could not be read.
std::vector<std::string> Chat(Client& c, const llm::ChatRequest& req) {
  auto stream = c.ChatStream(kit::Context::Background(), req);
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  // A literal instead of kStreamCapacity, so a change of the constant shows up here.
  EXPECT_EQ(stream->Events().Capacity(), 16u);
  return testing::DrainDescribed(*stream);
}

TEST(MockProviderTest, EchoesTheLastUserMessage) {
  struct Case {
    const char* name;
    llm::ChatRequest req;
    std::vector<std::string> want;
  };
  // "[mock] you said: " is 17 bytes and "hello world" 11, 28 together: the first piece of 24 ends
  // after "hello w" and the second holds "orld". In the last case the newest user message is only
  // a tool result, so the reply is the plain greeting and "earlier" is not echoed.
  const Case cases[] = {
      {"text in 24-byte pieces", Says({User({llm::ContentBlock::OfText("hello "), llm::ContentBlock::OfText("world")})}),
       {"text:[mock] you said: hello w", "text:orld", "usage:1/1/0/0", "finish:stop"}},
      {"no user message", Says({llm::Message{"assistant", {llm::ContentBlock::OfText("hi")}, false}}),
       {"text:[mock] hello", "usage:1/1/0/0", "finish:stop"}},
      {"only the last user message counts, even without text",
       Says({User({llm::ContentBlock::OfText("earlier")}),
             User({llm::ContentBlock::OfToolResult(llm::ToolResultBlock{"t", {}, false, 0})})}),
       {"text:[mock] hello", "usage:1/1/0/0", "finish:stop"}},
  };
  // No script is queued, so one client can serve every case: each call echoes its own request.
  Client c("");
  for (const auto& tc : cases) EXPECT_EQ(Chat(c, tc.req), tc.want) << tc.name;
}

TEST(MockProviderTest, PiecesMayCutACharacterButJoinToTheText) {
  Client c("m");
  // "é" straddles the first 24-byte boundary.
  const std::string text = std::string(23, 'a') + "\xC3\xA9" + "tail";
  // The 23 letters fill bytes 0 to 22, so the first piece takes byte 0xC3 and the second starts
  // with 0xA9. With "tail" the text is 29 bytes, exactly two pieces.
  c.PushScript(Script{text, "", {}, llm::FinishReason::kNone, {}, std::nullopt});
  // An empty request is enough, because a queued script is played without looking at the messages.
  auto stream = c.ChatStream(kit::Context::Background(), {});
  auto got = testing::Drain(*stream);
  ASSERT_TRUE(got.closed);
  ASSERT_GE(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].text.size(), 24u);
  EXPECT_EQ(got.events[0].text + got.events[1].text, text);
}

TEST(MockProviderTest, ScriptsPlayInQueueOrderThenEchoResumes) {
  Client c("m");
  // Leaves usage and finish_reason unset, so the defaults apply: usage 1/1, and tool_calls because
  // the script has calls.
  Script tools;
  tools.thinking = "plan";
  tools.text = "calling";
  tools.tool_calls = {{"c1", "read", jsonkit::JsonObject(nlohmann::json{{"path", "a"}})},
                      {"c2", "ls", jsonkit::JsonObject()}};
  c.PushScript(tools);
  Script broken;
  broken.text = "half";
  // Present to show that the error cuts the reply before its tool calls; neither string may appear
  // in the events.
  broken.tool_calls = {{"never", "sent", jsonkit::JsonObject()}};
  broken.stream_err = errs::Error::New(errs::Kind::kNetwork, "mock", "cut");
  c.PushScript(broken);
  Script custom;
  custom.text = "done";
  // Neither of the two reasons Play would choose itself, so seeing it proves that the script's own
  // value is used.
  custom.finish_reason = llm::FinishReason::kLength;
  custom.usage = llm::Usage{7, 3, 2, 1, 0};
  c.PushScript(custom);

  const auto req = Says({User({llm::ContentBlock::OfText("hi")})});
  EXPECT_EQ(Chat(c, req), (std::vector<std::string>{"thinking:plan", "text:calling", "start:c1/read",
                                                   R"(delta:c1:{"path":"a"})", "end:c1", "start:c2/ls", "delta:c2:{}",
                                                   "end:c2", "usage:1/1/0/0", "finish:tool_calls"}));
  EXPECT_EQ(Chat(c, req), (std::vector<std::string>{"text:half", "error:network:network: mock: cut"}))
      << "an error ends the reply: no tool calls, usage or finish";
  EXPECT_EQ(Chat(c, req), (std::vector<std::string>{"text:done", "usage:7/3/2/1", "finish:length"}));
  // The three scripts are used up, so the same request is now echoed.
  EXPECT_EQ(Chat(c, req), (std::vector<std::string>{"text:[mock] you said: hi", "usage:1/1/0/0", "finish:stop"}));
}

TEST(MockProviderTest, EndedContextStopsTheReplyAndClosesTheChannel) {
  Client c("m");
  // 24000 bytes make 1000 pieces, far more than the 16 the channel holds, so the reply cannot
  // finish before the context is cancelled.
  c.PushScript(Script{std::string(24 * 1000, 'x'), "", {}, llm::FinishReason::kNone, {}, std::nullopt});
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto stream = c.ChatStream(ctx, {});
  ASSERT_TRUE(stream.has_value());
  // Waiting for one event makes sure that the reply is under way before cancel(). It uses a
  // separate context, so cancelling ctx does not affect the receive.
  ASSERT_TRUE(stream->RecvFor(kit::Context::Background(), 10s).ok());
  cancel();
  // The time limit turns a reply that never closes its channel into a failed check instead of a
  // hanging test.
  auto rest = testing::Drain(*stream, 10s);
  EXPECT_TRUE(rest.closed) << "the reply thread must not stay blocked on the full channel";
  // A full buffer, plus the one send that was already waiting when the
  // context ended: a select that finds both room and an ended context may
  // take either.
  EXPECT_LE(rest.events.size(), kStreamCapacity + 1);
}

TEST(MockProviderTest, FactoryNames) {
  config::ProviderConfig cfg;
  auto unnamed = New(cfg);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)->Name(), "mock");
  EXPECT_EQ((*unnamed)->Type(), "mock");
  cfg.name = "local";
  EXPECT_EQ((*New(cfg))->Name(), "local");
}

}  // namespace
}  // namespace pelmo::providers::mock
