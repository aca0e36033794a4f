/*
 * Builds chat requests in memory, runs them through BuildRequestBody and checks the JSON that
 * comes out. Small helpers make the messages and blocks, Body parses the result, and the tests
 * compare a parsed tree or a compact dump of one part, so key order counts in those comparisons.
 * Input that must fail goes to BuildRequestBody directly, because Body expects success. The test
 * of the thinking settings also points the shared logger at a memory buffer and has to set it up
 * again before it ends.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/log/log.h"

namespace pelmo::providers::anthropic {
namespace {

using J = nlohmann::ordered_json;

// With cache set, the marker is asked for on the message; WriteMessage then picks the block that
// carries it.
llm::Message Msg(std::string role, std::vector<llm::ContentBlock> blocks, bool cache = false) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.cache_breakpoint = cache;
  return m;
}

// The media type is not set here, so bytes go out as image/png. With both arguments empty the
// block is one that WriteBlock refuses.
llm::ContentBlock Image(std::string data, std::string url) {
  llm::ContentBlock b;
  b.type = llm::kBlockImage;
  b.image_data = std::move(data);
  b.image_url = std::move(url);
  return b;
}

// The input is the raw argument text and is not parsed here, so a row can pass broken JSON.
llm::ContentBlock Call(std::string id, std::string name, std::string input) {
  return llm::ContentBlock::OfToolUse(llm::ToolUseBlock{std::move(id), std::move(name), std::move(input)});
}

llm::ContentBlock Result(std::string id, std::string text, bool is_error = false) {
  llm::ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content = {llm::ContentBlock::OfText(std::move(text))};
  r.is_error = is_error;
  return llm::ContentBlock::OfToolResult(std::move(r));
}

// The signature has to be added after OfThinking: a block without one is left out by Sendable.
llm::ContentBlock Signed(std::string thinking, std::string signature) {
  llm::ContentBlock b = llm::ContentBlock::OfThinking(std::move(thinking));
  b.signature = std::move(signature);
  return b;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. The error is read only when the expectation fails; the caller then
// gets a null J.
J Body(const llm::ChatRequest& req) {
  auto body = BuildRequestBody(kit::Context::Background(), req);
  EXPECT_TRUE(body.has_value()) << body.error().Text();
  return body ? J::parse(*body) : J();
}

// Compares a whole conversation with a stored body, so a change in wire order or an added key
// shows up here. The path is relative and depends on the working folder.
TEST(AnthropicRequestTest, FullRequestMatchesGolden) {
  llm::ChatRequest req;
  req.model = "claude-sonnet-4-5";
  req.system = "You are terse.";
  // Three things change on the way out: the unsigned thinking is dropped, the empty arguments of
  // toolu_2 become {}, and the tool turn is sent as a user message with the cache marker on its
  // second result.
  req.messages = {
      Msg("user", {llm::ContentBlock::OfText("Look at these"), Image("PNG", ""), Image("", "https://example.com/a.jpg")}),
      Msg("assistant", {Signed("Let me check.", "EqQBCgIYAhIM"), llm::ContentBlock::OfThinking("Unsigned."),
                        llm::ContentBlock::OfText("Checking."),
                        Call("toolu_1", "read", R"({"path":"a.txt","lines":[1,2]})"), Call("toolu_2", "ls", "")}),
      Msg("tool", {Result("toolu_1", "hello"), Result("toolu_2", "denied", true)}, true),
      Msg("user", {llm::ContentBlock::OfText("Thanks")}),
  };
  req.tools = {{"read", "Read a file",
                R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}};
  // 0.7 has no exact float form; widened plainly to a double it would dump as 0.699999988079071.
  req.temperature = 0.7f;
  req.stop = {"</done>"};
  // The last field, raw, is empty, so the budget stays 2048. "high" has no effect on the body, as
  // Thinking reads only the budget and raw.
  req.thinking = llm::ThinkingConfig{true, 2048, "high", ""};
  // No key is written for this, so if it leaked into the body the comparison would fail on the
  // extra key.
  req.session_id = "not-in-the-body";

  std::ifstream in("testdata/request_full.json");
  ASSERT_TRUE(in) << "run from the package folder";
  const J want = J::parse(in);
  const J got = Body(req);
  // ordered_json compares key order too: the golden file fixes it.
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST(AnthropicRequestTest, Defaults) {
  llm::ChatRequest req;
  req.model = "m";
  req.messages = {Msg("user", {llm::ContentBlock::OfText("hi")})};
  const J got = Body(req);
  EXPECT_EQ(got.dump(), R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
                        R"("max_tokens":32000,"stream":true})")
      << "no system, tools, temperature, stop sequences or thinking unless asked for";
  // max_tokens is optional: a set value replaces the default of 32000 seen above.
  req.max_tokens = 100;
  EXPECT_EQ(Body(req)["max_tokens"], 100);
}

TEST(AnthropicRequestTest, Thinking) {
  struct Case {
    const char* name;
    std::optional<llm::ThinkingConfig> thinking;
    std::string want;  // "" = no thinking key
    bool warns;
  };
  // Raw text wins only if it trims to a whole number above zero: " 8000\n" gives 8000. "-1" parses
  // but is not positive, so it falls back to 5000 with a warning, just as "lots" does.
  const Case cases[] = {
      {"absent", std::nullopt, "", false},
      {"off", llm::ThinkingConfig{false, 5000, "", ""}, "", false},
      {"budget", llm::ThinkingConfig{true, 5000, "", ""}, R"({"type":"enabled","budget_tokens":5000})", false},
      {"no budget", llm::ThinkingConfig{true, 0, "high", ""}, R"({"type":"enabled"})", false},
      {"raw wins", llm::ThinkingConfig{true, 5000, "", "12000"}, R"({"type":"enabled","budget_tokens":12000})", false},
      {"raw trimmed", llm::ThinkingConfig{true, 5000, "", " 8000\n"}, R"({"type":"enabled","budget_tokens":8000})",
       false},
      {"raw zero", llm::ThinkingConfig{true, 5000, "", "0"}, R"({"type":"enabled","budget_tokens":5000})", true},
      {"raw negative", llm::ThinkingConfig{true, 5000, "", "-1"}, R"({"type":"enabled","budget_tokens":5000})", true},
      {"raw word", llm::ThinkingConfig{true, 5000, "", "lots"}, R"({"type":"enabled","budget_tokens":5000})", true},
  };
  log::MemoryBuffer console;
  ASSERT_TRUE(log::Init(log::Level::kWarn, "", true, false, console.writer()).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm::ChatRequest req;
    req.model = "m";
    req.thinking = c.thinking;
    // The buffer keeps growing over the loop, so only the text past this length belongs to the
    // current row. Without the cut, the warning of "raw zero" would satisfy the check for the rows
    // after it.
    const std::string before = console.Text();
    const J got = Body(req);
    // got is const, and operator[] on a const json with a missing key is undefined, so absence is
    // checked with contains.
    if (c.want.empty()) {
      EXPECT_FALSE(got.contains("thinking"));
    } else {
      EXPECT_EQ(got["thinking"].dump(), c.want);
    }
    const std::string logged = console.Text().substr(before.size());
    EXPECT_EQ(logged.find("anthropic.thinking.raw_unparseable") != std::string::npos, c.warns) << logged;
    // The warning names the budget that is used instead, which is 5000 in each row that warns.
    if (c.warns) {
      EXPECT_NE(logged.find("fallback_budget=5000"), std::string::npos) << logged;
    }
  }
  (void)log::Init(log::Level::kInfo, "", false, false);
}

TEST(AnthropicRequestTest, MessageShapes) {
  struct Case {
    const char* name;
    llm::Message message;
    std::string want;
  };
  // Each row holds one message and the exact dump expected for it. Image data appears in base64:
  // the single byte "x" becomes "eA==".
  const Case cases[] = {
      {"tool results travel as one user message",
       Msg("tool", {Result("a", "1"), Result("b", "2")}),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"1"}]},)"
       R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"2"}]}]})"},
      {"cache marker on the last of three blocks only",
       Msg("user", {llm::ContentBlock::OfText("a"), llm::ContentBlock::OfText("b"), llm::ContentBlock::OfText("c")},
           true),
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
       R"({"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]})"},
      {"cache marker before an image's source", Msg("user", {Image("x", "")}, true),
       R"({"role":"user","content":[{"type":"image","cache_control":{"type":"ephemeral"},)"
       R"("source":{"type":"base64","media_type":"image/png","data":"eA=="}}]})"},
      {"cache marker on an empty message is dropped", Msg("user", {}, true), R"({"role":"user","content":[]})"},
      {"image bytes win over the URL", Msg("user", {Image("x", "https://e/x.png")}),
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"eA=="}}]})"},
      {"broken call arguments are sent as an empty object",
       Msg("assistant", {Call("t", "bash", R"({"command": "ls)")}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"bash","input":{}}]})"},
      {"unsigned thinking is left out",
       Msg("assistant", {llm::ContentBlock::OfThinking("hmm"), llm::ContentBlock::OfText("answer")}),
       R"({"role":"assistant","content":[{"type":"text","text":"answer"}]})"},
      {"signed thinking goes back with its signature, in place",
       Msg("assistant", {Signed("hmm", "c2ln"), Call("t", "ls", "{}")}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"c2ln"},)"
       R"({"type":"tool_use","id":"t","name":"ls","input":{}}]})"},
      {"signed thinking without text is still sent",
       Msg("assistant", {Signed("", "c2ln"), llm::ContentBlock::OfText("a")}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"","signature":"c2ln"},{"type":"text","text":"a"}]})"},
      {"cache marker skips a trailing thinking block",
       Msg("assistant", {llm::ContentBlock::OfText("a"), Signed("late", "c2ln")}, true),
       R"({"role":"assistant","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
       R"({"type":"thinking","thinking":"late","signature":"c2ln"}]})"},
      {"thinking inside a tool result is never sent",
       Msg("tool", {llm::ContentBlock::OfToolResult({"r", {Signed("x", "c2ln"), llm::ContentBlock::OfText("out")}})}),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"r","content":[{"type":"text","text":"out"}]}]})"},
      {"empty text is left out", Msg("assistant", {llm::ContentBlock::OfText("")}),
       R"({"role":"assistant","content":[{"type":"text"}]})"},
  };
  for (const auto& c : cases) {
    llm::ChatRequest req;
    req.messages = {c.message};
    // Only the first message is compared. A message of nothing but reasoning cannot be a row here:
    // the builder skips it, and [0] on the empty array would give null.
    EXPECT_EQ(Body(req)["messages"][0].dump(), c.want) << c.name;
  }
}

// Signed and unsigned replies are both skipped, which leaves two user messages next to each other;
// the builder does not merge them.
TEST(AnthropicRequestTest, ReplyOfOnlyReasoningIsLeftOut) {
  llm::ChatRequest req;
  req.messages = {Msg("user", {llm::ContentBlock::OfText("q")}),
                  Msg("assistant", {llm::ContentBlock::OfThinking("thinking only")}),
                  Msg("assistant", {Signed("signed, but still only thinking", "c2ln")}),
                  Msg("user", {llm::ContentBlock::OfText("again")})};
  EXPECT_EQ(Body(req)["messages"].dump(),
            R"([{"role":"user","content":[{"type":"text","text":"q"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"again"}]}])");
}

TEST(AnthropicRequestTest, BlocksThatCannotBeSent) {
  // The type promises a tool_use record that is not there, which WriteBlock checks before it reads
  // the id or name.
  llm::ContentBlock no_call;
  no_call.type = llm::kBlockToolUse;
  llm::ContentBlock no_result;
  no_result.type = llm::kBlockToolResult;
  llm::ContentBlock video;
  video.type = "video";
  llm::ToolResultBlock nested;
  // The picture fails in the nested WriteBlock call, and its error must come back through the
  // outer tool_result unchanged.
  nested.content = {Image("", "")};
  struct Case {
    llm::ContentBlock block;
    std::string want;
  };
  const Case cases[] = {
      {Image("", ""), "image block has no ImageData or ImageURL"},
      {no_call, "tool_use missing"},
      {no_result, "tool_result missing"},
      {video, "unsupported block type \"video\""},
      {llm::ContentBlock::OfToolResult(nested), "image block has no ImageData or ImageURL"},
  };
  for (const auto& c : cases) {
    llm::ChatRequest req;
    // A good message comes first, so the failure happens when part of the body is already written;
    // the caller must still get an error and no partial text.
    req.messages = {Msg("user", {llm::ContentBlock::OfText("ok")}), Msg("user", {c.block})};
    auto body = BuildRequestBody(kit::Context::Background(), req);
    // ASSERT stops the test here, since the lines below read error(), which needs a failed result.
    ASSERT_FALSE(body.has_value()) << c.want;
    EXPECT_EQ(body.error().kind(), errs::Kind::kInvalidInput);
    EXPECT_EQ(body.error().op(), "anthropic.convertBlock");
    EXPECT_EQ(body.error().msg(), c.want);
  }
}

}  // namespace
}  // namespace pelmo::providers::anthropic
