/*
 * Checks the request body that BuildRequestBody makes and the effort text from ReasoningEffort.
 * Small builders put messages and blocks together, and Body runs the builder and parses its output
 * into an ordered tree, so that a dump shows key order as well as values. The tests then compare
 * that tree or its dump with a stored file or with literal JSON. Refused requests go to
 * BuildRequestBody directly, because Body treats a failure as a test error. The stored file is
 * opened by a relative path, so the tests must run from the package folder.
 */
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/openai_chat/openai_chat.h"

namespace pelmo::providers::openai_chat {
namespace {

using J = nlohmann::ordered_json;

llm::Message Msg(std::string role, std::vector<llm::ContentBlock> blocks) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  return m;
}

// The data is given as raw bytes; the base64 step belongs to the code under test. Leaving out the
// media type exercises the image/png fallback.
llm::ContentBlock Image(std::string data, std::string url, std::string media = "") {
  llm::ContentBlock b;
  b.type = llm::kBlockImage;
  b.image_data = std::move(data);
  b.image_url = std::move(url);
  b.image_media_type = std::move(media);
  return b;
}

llm::ContentBlock Call(std::string id, std::string name, std::string input) {
  return llm::ContentBlock::OfToolUse(llm::ToolUseBlock{std::move(id), std::move(name), std::move(input)});
}

llm::ContentBlock Result(std::string id, std::vector<llm::ContentBlock> content, bool is_error = false) {
  llm::ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content = std::move(content);
  r.is_error = is_error;
  return llm::ContentBlock::OfToolResult(std::move(r));
}

// EXPECT lets the test go on after a failed build, so the null value returned then reaches the
// caller's checks. The streamed text is evaluated only on failure, so error() is not called on a
// good result.
J Body(const llm::ChatRequest& req) {
  auto body = BuildRequestBody(req);
  EXPECT_TRUE(body.has_value()) << body.error().Text();
  return body ? J::parse(*body) : J();
}

TEST(OpenAIChatRequestTest, FullRequestMatchesGolden) {
  llm::ChatRequest req;
  req.model = "gpt-test";
  req.system = "You are terse.";
  // The history holds blocks that must not reach the wire: a thinking block in a user message, a
  // picture with neither bytes nor address, a picture inside a tool result and a text beside the
  // results. The texts "hel" and "lo" around that picture must join to "hello".
  req.messages = {
      Msg("user", {llm::ContentBlock::OfText("Look at these"), Image("PNG", "", "image/jpeg"),
                   Image("", "https://example.com/a.jpg"), llm::ContentBlock::OfThinking("not sent"), Image("", "")}),
      Msg("assistant", {llm::ContentBlock::OfThinking("Let me check."), llm::ContentBlock::OfText("Checking."),
                        Call("call_1", "read", R"({"path": "a.txt"})"), Call("call_2", "ls", "")}),
      Msg("tool", {Result("call_1", {llm::ContentBlock::OfText("hel"), Image("x", ""), llm::ContentBlock::OfText("lo")}),
                   Result("call_2", {llm::ContentBlock::OfText("denied")}, true), llm::ContentBlock::OfText("stray")}),
      Msg("system", {llm::ContentBlock::OfText("Be brief.")}),
      Msg("user", {llm::ContentBlock::OfText("Thanks")}),
  };
  req.tools = {{"read", "Read a file",
                R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}};
  req.temperature = 0.7f;
  req.max_tokens = 1024;
  req.stop = {"</done>"};
  // No effort text is set, so the budget decides: 2048 is above 0 but not above 3000, which gives
  // low.
  req.thinking = llm::ThinkingConfig{true, 2048, "", ""};
  req.user_id = "u1";
  // One key is new and one collides: max_tokens must come out as 2048 in the place where 1024
  // stood, while top_p is added at the end.
  req.extra_body = jsonkit::JsonObject(nlohmann::json{{"top_p", 0.9}, {"max_tokens", 2048}});
  // The comparison is on the whole body, so a key made from this field would fail the test.
  req.session_id = "not-in-the-body";

  std::ifstream in("testdata/request_full.json");
  ASSERT_TRUE(in) << "run from the package folder";
  const J want = J::parse(in);
  const J got = Body(req);
  // Objects in ordered_json are sequences of pairs, so this comparison takes key order into
  // account too.
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST(OpenAIChatRequestTest, Defaults) {
  llm::ChatRequest req;
  req.model = "m";
  req.messages = {Msg("user", {llm::ContentBlock::OfText("hi")})};
  // Comparing the dumped text shows that the optional keys are absent, not sent as null or empty,
  // and that the rest stand in insertion order.
  EXPECT_EQ(Body(req).dump(), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                              R"("stream_options":{"include_usage":true}})");
}

TEST(OpenAIChatEffortTest, FromTheThinkingRequest) {
  struct Case {
    std::optional<llm::ThinkingConfig> thinking;
    std::string want;
  };
  // The rows stand on both sides of each bound: 15001 and 15000, 3001 and 3000, 1 and 0. The
  // disabled row has every other field filled to show that none of them counts then, and the last
  // row shows that raw beats effort_level and keeps its spaces.
  const Case cases[] = {
      {std::nullopt, ""},
      {llm::ThinkingConfig{false, 20000, "high", "max"}, ""},
      {llm::ThinkingConfig{true, 15001, "", ""}, "high"},
      {llm::ThinkingConfig{true, 15000, "", ""}, "medium"},
      {llm::ThinkingConfig{true, 3001, "", ""}, "medium"},
      {llm::ThinkingConfig{true, 3000, "", ""}, "low"},
      {llm::ThinkingConfig{true, 1, "", ""}, "low"},
      {llm::ThinkingConfig{true, 0, "", ""}, ""},
      {llm::ThinkingConfig{true, 20000, "minimal", ""}, "minimal"},
      {llm::ThinkingConfig{true, 20000, "low", " xhigh "}, " xhigh "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasoningEffort(c.thinking), c.want);
    llm::ChatRequest req;
    req.thinking = c.thinking;
    const J body = Body(req);
    // An empty effort must leave the key out altogether, not send it with an empty value.
    EXPECT_EQ(body.contains("reasoning_effort"), !c.want.empty());
  }
}

TEST(OpenAIChatRequestTest, ThinkingOffAndExtraBody) {
  struct Case {
    const char* name;
    std::optional<llm::ThinkingConfig> thinking;
    nlohmann::json extra;
    std::string want_tail;  // the body after "stream_options"
  };
  // In the row with the caller's own thinking key, budget_tokens comes out before type although it
  // was given second: extra is a plain nlohmann::json, which sorts its keys, and copying it into
  // the ordered body keeps that sorted order.
  const Case cases[] = {
      {"off asks the vendor to switch reasoning off", llm::ThinkingConfig{false, 0, "", ""}, nlohmann::json::object(),
       R"("thinking":{"type":"disabled"}})"},
      {"the caller's thinking key wins", llm::ThinkingConfig{false, 0, "", ""},
       nlohmann::json{{"thinking", {{"type", "enabled"}, {"budget_tokens", 10}}}},
       R"("thinking":{"budget_tokens":10,"type":"enabled"}})"},
      {"absent thinking adds nothing", std::nullopt, nlohmann::json::object(), "}"},
      {"extra keys replace the request's own", std::nullopt, nlohmann::json{{"model", "other"}, {"stream", false}},
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm::ChatRequest req;
    req.model = "m";
    req.thinking = c.thinking;
    req.extra_body = jsonkit::JsonObject(c.extra);
    const J body = Body(req);
    const std::string text = body.dump();
    // The marker ends in a comma, so it is found only when another key follows stream_options. A
    // want_tail of "}" means that nothing follows, and is checked against the end of the text
    // instead.
    const std::string marker = R"("stream_options":{"include_usage":true},)";
    const size_t at = text.find(marker);
    if (c.want_tail == "}") {
      EXPECT_TRUE(text.ends_with(R"("stream_options":{"include_usage":true}})")) << text;
    } else {
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_EQ(text.substr(at + marker.size()), c.want_tail);
    }
    if (c.extra.contains("model")) {
      EXPECT_EQ(body["model"], "other");
      EXPECT_EQ(body["stream"], false);
      // Assigning to an existing key changes its value but does not move it, so model stays first
      // after extra_body replaces it.
      EXPECT_EQ(body.begin().key(), "model") << "a replaced key keeps its place";
    }
    EXPECT_EQ(req.extra_body.value().contains("thinking"), c.extra.contains("thinking"))
        << "the caller's table is not changed";
  }
}

TEST(OpenAIChatRequestTest, MessageShapes) {
  struct Case {
    const char* name;
    llm::Message message;
    std::string want;  // the wire messages, as a JSON array
  };
  // Each row is a one-message history, compared as text against the whole messages array, so extra
  // messages and changed key order both show up. The picture byte x encodes to eA==.
  const Case cases[] = {
      {"two results, two tool messages",
       Msg("tool", {Result("a", {llm::ContentBlock::OfText("1")}), Result("b", {})}),
       R"([{"role":"tool","content":"1","tool_call_id":"a"},{"role":"tool","content":"","tool_call_id":"b"}])"},
      {"a tool message without results gives none", Msg("tool", {llm::ContentBlock::OfText("x")}), "[]"},
      {"user text and picture bytes give parts",
       Msg("user", {llm::ContentBlock::OfText("see"), Image("x", "")}),
       R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,eA=="}}]}])"},
      {"the same without the picture is plain text", Msg("user", {llm::ContentBlock::OfText("see")}),
       R"([{"role":"user","content":"see"}])"},
      {"a call without text sends empty content", Msg("assistant", {Call("c", "ls", R"({"a":1})")}),
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{\"a\":1}"}}]}])"},
      {"broken arguments are passed on as they are", Msg("assistant", {Call("c", "ls", R"({"a":)")}),
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{\"a\":"}}]}])"},
  };
  for (const auto& c : cases) {
    llm::ChatRequest req;
    req.messages = {c.message};
    EXPECT_EQ(Body(req)["messages"].dump(), c.want) << c.name;
  }
}

TEST(OpenAIChatRequestTest, Refusals) {
  llm::ChatRequest req;
  // A valid first message does not help: the role check covers the whole history. The bad message
  // has no content, so the role alone causes the refusal.
  req.messages = {Msg("user", {llm::ContentBlock::OfText("ok")}), Msg("narrator", {})};
  auto body = BuildRequestBody(req);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), errs::Kind::kInvalidInput);
  EXPECT_EQ(body.error().op(), "openai_chat.convertMessage");
  EXPECT_EQ(body.error().msg(), "unsupported role \"narrator\"");

  // The number sits in extra_body, past the role check, so this reaches the refusal that is made
  // just before the extra keys are merged.
  llm::ChatRequest nan;
  nan.extra_body = jsonkit::JsonObject(nlohmann::json{{"top_p", std::nan("")}});
  auto refused = BuildRequestBody(nan);
  ASSERT_FALSE(refused.has_value()) << "NaN would silently turn into null";
  EXPECT_EQ(refused.error().kind(), errs::Kind::kInvalidInput);
}

}  // namespace
}  // namespace pelmo::providers::openai_chat
