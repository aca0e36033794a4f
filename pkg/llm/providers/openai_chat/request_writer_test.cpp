// The body is written from the history without a JSON tree; the tree that
// built it before is kept here as the reference, and every row of the table
// must come out byte for byte as that tree dumped it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"

namespace pelmo::providers::openai_chat {
namespace {

using J = nlohmann::ordered_json;

// ---- The tree-built body, as it was ----

std::string JoinTexts(const std::vector<llm::ContentBlock>& blocks) {
  // Joins the raw bytes before anything is escaped, so a character split between two blocks is
  // whole by the time it is dumped. WriteJoinedTexts has to reach the same result piece by piece.
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return out;
}

// Returns an empty string for a picture with neither bytes nor address; TreeMessage takes that as
// the sign to skip the part. Bytes are preferred when both are there.
std::string ImageBlockToURL(const llm::ContentBlock& b) {
  if (!b.image_data.empty()) {
    return "data:" + (b.image_media_type.empty() ? std::string("image/png") : b.image_media_type) + ";base64," +
           textutil::EncodeBase64(b.image_data);
  }
  return b.image_url;
}

// Appends the wire messages of one history message to out: one per result for a tool message,
// possibly none, and exactly one for the other known roles. An unknown role fails and leaves out
// unchanged.
errs::Status TreeMessage(const llm::Message& m, J& out) {
  if (m.role == llm::kRoleTool) {
    for (const auto& b : m.content) {
      if (b.type != llm::kBlockToolResult || !b.tool_result) continue;
      out.push_back(J{{"role", "tool"},
                      {"content", JoinTexts(b.tool_result->content)},
                      {"tool_call_id", b.tool_result->tool_use_id}});
    }
    return {};
  }
  if (m.role == llm::kRoleUser || m.role == llm::kRoleSystem) {
    const bool has_image =
        std::any_of(m.content.begin(), m.content.end(), [](const auto& b) { return b.type == llm::kBlockImage; });
    // The role goes in first and content later, since insertion order is the order of the dumped
    // bytes.
    J msg{{"role", m.role}};
    if (has_image) {
      J parts = J::array();
      for (const auto& b : m.content) {
        if (b.type == llm::kBlockText && !b.text.empty()) {
          parts.push_back(J{{"type", "text"}, {"text", b.text}});
        } else if (b.type == llm::kBlockImage) {
          std::string url = ImageBlockToURL(b);
          if (!url.empty()) parts.push_back(J{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
        }
      }
      // The array is stored even if each part was skipped, so a message whose only picture is
      // empty has [] as its content, not a string.
      msg["content"] = std::move(parts);
    } else {
      msg["content"] = JoinTexts(m.content);
    }
    out.push_back(std::move(msg));
    return {};
  }
  if (m.role == llm::kRoleAssistant) {
    J msg{{"role", "assistant"}, {"content", JoinTexts(m.content)}};
    // Calls and reasoning are gathered on the side and attached only if there are some, so neither
    // key appears empty. The writer gets the same effect by scanning the blocks beforehand.
    J calls = J::array();
    std::string reasoning;
    for (const auto& b : m.content) {
      if (b.type == llm::kBlockThinking) reasoning += b.thinking;
      if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
      calls.push_back(J{{"id", b.tool_use->id},
                        {"type", "function"},
                        {"function",
                         {{"name", b.tool_use->name},
                          {"arguments", b.tool_use->input.empty() ? std::string("{}") : b.tool_use->input}}}});
    }
    // These two lines fix the key order, tool_calls before reasoning_content, which the writer
    // must follow even when the thinking came first in the history.
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    if (!reasoning.empty()) msg["reasoning_content"] = std::move(reasoning);
    out.push_back(std::move(msg));
    return {};
  }
  return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.convertMessage",
                                     fmt::format("unsupported role {}", textutil::Quote(m.role))));
}

// Builds the whole body as one tree, messages included, and dumps it at the end. Messages are
// converted before the tools, so of two faults the unsupported role is the one returned.
errs::Result<std::string> TreeBody(const llm::ChatRequest& req) {
  J body;
  body["model"] = req.model;
  J messages = J::array();
  if (!req.system.empty()) messages.push_back(J{{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) {
    if (auto st = TreeMessage(m, messages); !st) return errs::Fail(std::move(st.error()));
  }
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    J tools = J::array();
    for (const auto& t : req.tools) {
      J parameters = J{{"type", "object"}};
      if (!t.input_schema.empty()) {
        auto schema = common::ParseRaw(t.input_schema);
        if (!schema) {
          return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.buildWireRequest",
                                             fmt::format("tool {}: input schema is not JSON", textutil::Quote(t.name))));
        }
        parameters = std::move(*schema);
      }
      tools.push_back(J{{"type", "function"},
                        {"function", {{"name", t.name}, {"description", t.description}, {"parameters", parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (req.temperature) body["temperature"] = common::Float32Value(*req.temperature);
  if (req.max_tokens) body["max_tokens"] = *req.max_tokens;
  body["stream"] = true;
  if (!req.stop.empty()) body["stop"] = req.stop;
  body["stream_options"] = J{{"include_usage", true}};
  if (std::string effort = ReasoningEffort(req.thinking); !effort.empty()) body["reasoning_effort"] = std::move(effort);
  if (!req.user_id.empty()) body["user_id"] = req.user_id;
  const nlohmann::json& extra = req.extra_body.value();
  const bool thinking_off = req.thinking && !req.thinking->enabled && !extra.contains("thinking");
  // Without extra keys and without a switch-off there is nothing to merge. NaN and infinity are
  // not refused here as they are in BuildRequestBody, so the tables have no row with such numbers.
  if (extra.empty() && !thinking_off) return jsonkit::Dump(body);
  // Replacing messages here swaps the finished array for the caller's value in the same place. The
  // writer must match this by not writing the history at all.
  for (const auto& [key, value] : extra.items()) body[key] = J(value);
  if (thinking_off) body["thinking"] = J{{"type", "disabled"}};
  return jsonkit::Dump(body);
}

// ---- The table ----

llm::Message Msg(std::string role, std::vector<llm::ContentBlock> blocks) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  return m;
}

llm::ContentBlock Text(std::string t) { return llm::ContentBlock::OfText(std::move(t)); }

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

// Sets just the model and the history; rows that need more change the request afterwards, and what
// they leave alone keeps its default.
llm::ChatRequest Req(std::vector<llm::Message> messages) {
  llm::ChatRequest req;
  req.model = "gpt-test";
  req.messages = std::move(messages);
  return req;
}

TEST(OpenAIChatRequestWriterTest, BodiesAreByteIdenticalToTheTreeDump) {
  struct Case {
    const char* name;
    llm::ChatRequest req;
  };
  // Each row holds a complete request that both builders must accept. A new field or block type in
  // the body needs a row here as well as a change in TreeBody, or the two are not compared on it.
  std::vector<Case> cases;
  cases.push_back({"empty history", Req({})});
  cases.push_back({"unicode and emoji", Req({Msg("user", {Text("你好 caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8")})})});
  cases.push_back({"control characters and escapes",
                   Req({Msg("user", {Text(std::string("a\x00b\x01\x1f\x7f\b\t\n\f\r\"\\/", 15))})})});
  // The text has four kinds of bad input: a byte that can't occur in UTF-8 (ff), an overlong form
  // (c0 af), an encoded surrogate (ed a0 80) and a sequence cut off at the end (e4 bd). The number
  // of replacement characters matters too, as the outputs are compared byte for byte.
  cases.push_back({"invalid UTF-8 becomes U+FFFD", Req({Msg("user", {Text("bad \xff\xc0\xaf \xed\xa0\x80 cut \xe4\xbd")})})});
  // The byte e4 and the next block's bd a0 form one character, and f0 9f with 98 80 form an emoji;
  // the last e4 stays incomplete. A writer that checked each piece by itself would replace the
  // halves and differ from the tree.
  cases.push_back({"a sequence split across text blocks is joined whole",
                   Req({Msg("user", {Text("\xe4"), Text("\xbd\xa0"), Text("\xf0\x9f"), Text("\x98\x80\xe4")})})});
  // Blocks with empty texts and no blocks at all both have to give an empty content string.
  cases.push_back({"empty texts and a user message without content", Req({Msg("user", {Text(""), Text("")}), Msg("user", {})})});
  // This row mixes the cases that the assistant and tool branches treat specially: thinking on
  // both sides of the calls, a call without input, arguments that are not JSON, a result without
  // content and a text that belongs to no result.
  cases.push_back(
      {"tool calls, reasoning and results",
       Req({Msg("user", {Text("run it")}),
            Msg("assistant", {llm::ContentBlock::OfThinking("think \"1\"\n"), Text("Checking."),
                              Call("call_1", "read", R"({"path": "a\nb.txt"})"), Call("call_2", "ls", ""),
                              Call("call_3", "bad", "{not json"), llm::ContentBlock::OfThinking("more")}),
            Msg("tool", {Result("call_1", {Text("hel"), Image("x", ""), Text("lo\x01")}),
                         Result("call_2", {Text("denied")}, true), Result("call_3", {}), Text("stray")}),
            Msg("assistant", {Text("")})})});
  // The explicit length 5 keeps the NUL byte inside the picture data; a plain literal would end at
  // it. The quote in the address must be escaped, the GIF bytes must win over their address, and
  // the system message shows that the parts form is not for users alone.
  cases.push_back({"images by bytes, address and neither",
                   Req({Msg("user", {Text("Look"), Image(std::string("PNG\x00\xff", 5), "", "image/jpeg"),
                                     Image("", "https://example.com/a\"b.jpg"), Image("", ""), Text(""),
                                     llm::ContentBlock::OfThinking("not sent"), Image("GIF", "ignored")}),
                        Msg("system", {Image("x", ""), Text("sys text")})})});
  {
    // The request's system text and a system message in the history are both present, so two
    // system messages must follow each other. The second tool has no schema and gets the default
    // one, and the budget of 20000 is above 15000, giving high.
    llm::ChatRequest req = Req({Msg("system", {Text("Be brief.")}), Msg("user", {Text("hi")})});
    req.system = "You are \"terse\".\n";
    req.tools = {{"read", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
                 {"noargs", "", ""}};
    req.temperature = 0.7f;
    req.max_tokens = 1024;
    req.stop = {"</done>", "\n\n"};
    req.thinking = llm::ThinkingConfig{true, 20000, "", ""};
    req.user_id = "u1";
    cases.push_back({"every top-level field", std::move(req)});
  }
  {
    llm::ChatRequest req = Req({Msg("user", {Text("hi")})});
    // The request's own max_tokens of 10 must be replaced by 2048 without moving, while top_p and
    // zz follow after the request's keys.
    req.extra_body = jsonkit::JsonObject(nlohmann::json{{"top_p", 0.9}, {"max_tokens", 2048}, {"zz", {1, "two"}}});
    req.max_tokens = 10;
    cases.push_back({"extra body replaces and adds keys", std::move(req)});
  }
  {
    // The history's text must not appear in the output: with messages in extra_body the writer
    // takes the value from the tree.
    llm::ChatRequest req = Req({Msg("user", {Text("dropped")})});
    req.extra_body = jsonkit::JsonObject(nlohmann::json{{"messages", {{{"role", "user"}, {"content", "instead"}}}},
                                                        {"model", "other"}});
    cases.push_back({"extra body replaces the messages and the model", std::move(req)});
  }
  {
    llm::ChatRequest req = Req({Msg("user", {Text("hi")})});
    req.thinking = llm::ThinkingConfig{false, 0, "", ""};
    cases.push_back({"thinking switched off", std::move(req)});
  }
  // The reference is built first and asserted, so a row that it can't build stops the test there.
  // The strings are compared unparsed, which makes escapes, number formats and key order count.
  for (const auto& c : cases) {
    auto want = TreeBody(c.req);
    ASSERT_TRUE(want.has_value()) << c.name;
    auto got = BuildRequestBody(c.req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *want) << c.name;
  }
}

TEST(OpenAIChatRequestWriterTest, ErrorsAreTheTreeBuildersErrors) {
  struct Case {
    const char* name;
    llm::ChatRequest req;
  };
  std::vector<Case> cases;
  cases.push_back({"unsupported role", Req({Msg("user", {Text("ok")}), Msg("robot", {Text("x")})})});
  {
    // Both faults: the message is reported, as the tree builder met it first.
    llm::ChatRequest req = Req({Msg("robot", {Text("x")})});
    req.tools = {{"t", "", "{broken"}};
    cases.push_back({"unsupported role before a broken schema", std::move(req)});
  }
  {
    // With valid roles the build gets as far as the tools, so this row reaches the schema error
    // that the row before it hides.
    llm::ChatRequest req = Req({Msg("user", {Text("x")})});
    req.tools = {{"t", "", "{broken"}};
    cases.push_back({"broken schema", std::move(req)});
  }
  // Both builders must fail, and with the same text and kind, so callers can't tell which of them
  // refused the request.
  for (const auto& c : cases) {
    auto want = TreeBody(c.req);
    ASSERT_FALSE(want.has_value()) << c.name;
    auto got = BuildRequestBody(c.req);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), want.error().Text()) << c.name;
    EXPECT_EQ(got.error().kind(), want.error().kind()) << c.name;
  }
}

}  // namespace
}  // namespace pelmo::providers::openai_chat
