// The body is written from the history without a JSON tree; the tree that
// built it before is kept here as the reference, and every row of the table
// must come out byte for byte as that tree dumped it.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"

namespace pelmo::providers::anthropic {
namespace {

using J = nlohmann::ordered_json;

// ---- The tree-built body, as it was ----

errs::Error BlockError(std::string msg) {
  // Kind, operation and message repeat the writer's own, because failing rows are compared by
  // their error text.
  return errs::Error::New(errs::Kind::kInvalidInput, "anthropic.convertBlock", std::move(msg));
}

// Empty and broken arguments both end as {}. Parsing goes through the same common::ParseRaw as the
// writer, so a change in that function moves both sides and does not show up as a difference here.
J ToolInput(const std::string& raw) {
  if (raw.empty()) return J::object();
  auto parsed = common::ParseRaw(raw);
  if (!parsed) return J::object();
  return std::move(*parsed);
}

bool Sendable(const llm::ContentBlock& b) { return b.type != llm::kBlockThinking || !b.signature.empty(); }

// Builds one block as a tree. ordered_json keeps keys in the order they are first assigned, so the
// order of the assignments is the wire order and must not be shuffled. The cache marker is not
// added here but by TreeMessage, once all blocks are converted.
errs::Result<J> TreeBlock(const llm::ContentBlock& b) {
  J out;
  if (b.type == llm::kBlockText) {
    out["type"] = "text";
    if (!b.text.empty()) out["text"] = b.text;
    return out;
  }
  if (b.type == llm::kBlockThinking) {
    out["type"] = "thinking";
    out["thinking"] = b.thinking;
    out["signature"] = b.signature;
    return out;
  }
  if (b.type == llm::kBlockImage) {
    // Built apart and attached last, so that source follows type, and a picture with neither bytes
    // nor address returns an error instead of a half-filled block.
    J source;
    if (!b.image_data.empty()) {
      source["type"] = "base64";
      source["media_type"] = b.image_media_type.empty() ? std::string("image/png") : b.image_media_type;
      // Encodes the bytes into one string, while the writer puts them into its output through
      // Base64Piece; both must give the same text.
      source["data"] = textutil::EncodeBase64(b.image_data);
    } else if (!b.image_url.empty()) {
      source["type"] = "url";
      source["url"] = b.image_url;
    } else {
      return errs::Fail(BlockError("image block has no ImageData or ImageURL"));
    }
    out["type"] = "image";
    out["source"] = std::move(source);
    return out;
  }
  if (b.type == llm::kBlockToolUse) {
    if (!b.tool_use) return errs::Fail(BlockError("tool_use missing"));
    out["type"] = "tool_use";
    if (!b.tool_use->id.empty()) out["id"] = b.tool_use->id;
    if (!b.tool_use->name.empty()) out["name"] = b.tool_use->name;
    out["input"] = ToolInput(b.tool_use->input);
    return out;
  }
  if (b.type == llm::kBlockToolResult) {
    if (!b.tool_result) return errs::Fail(BlockError("tool_result missing"));
    out["type"] = "tool_result";
    if (!b.tool_result->tool_use_id.empty()) out["tool_use_id"] = b.tool_result->tool_use_id;
    // The key is left out only when the result holds no blocks at all. If it holds nothing but
    // reasoning, the loop skips each block and "content":[] is still written.
    if (!b.tool_result->content.empty()) {
      J content = J::array();
      for (const auto& inner : b.tool_result->content) {
        // Skips signed reasoning too, unlike Sendable, which lets signed blocks through at the top
        // level of a message.
        if (inner.type == llm::kBlockThinking) continue;
        auto converted = TreeBlock(inner);
        if (!converted) return errs::Fail(std::move(converted.error()));
        content.push_back(std::move(*converted));
      }
      out["content"] = std::move(content);
    }
    if (b.tool_result->is_error) out["is_error"] = true;
    return out;
  }
  return errs::Fail(BlockError(fmt::format("unsupported block type {}", textutil::Quote(b.type))));
}

// Converts the blocks first and places the cache marker afterwards on the finished tree, whereas
// the writer has to choose the marked block before it writes.
errs::Result<J> TreeMessage(const llm::Message& m) {
  J content = J::array();
  for (const auto& b : m.content) {
    if (!Sendable(b)) continue;
    auto converted = TreeBlock(b);
    if (!converted) return errs::Fail(std::move(converted.error()));
    content.push_back(std::move(*converted));
  }
  // Points into content, so it may be set only after the last push_back: growing the array can
  // move its elements.
  J* marked = nullptr;
  for (auto& block : content) {
    // Later matches overwrite earlier ones, so the last block that is not reasoning wins: for a
    // text followed by signed thinking, the text is marked.
    if (block.value("type", std::string()) != "thinking") marked = &block;
  }
  // The pointer stays null when the message is empty or has only reasoning left, and the marker is
  // then dropped.
  if (m.cache_breakpoint && marked != nullptr) {
    J& last = *marked;
    // A new key lands at the end of an ordered_json object, but cache_control has to come before
    // source. So source is taken out and put back after it: type, source becomes type,
    // cache_control, source.
    std::optional<J> source;
    if (auto it = last.find("source"); it != last.end()) {
      source = std::move(*it);
      last.erase("source");
    }
    last["cache_control"] = J{{"type", "ephemeral"}};
    if (source) last["source"] = std::move(*source);
  }
  return J{{"role", m.role == llm::kRoleTool ? std::string(llm::kRoleUser) : m.role}, {"content", std::move(content)}};
}

// Looks at converted content, where unsigned reasoning is already gone, so an empty array counts
// as only reasoning. The caller must therefore rule out messages that were empty from the start.
bool OnlyReasoning(const J& content) {
  for (const auto& block : content) {
    if (block.value("type", std::string()) != "thinking") return false;
  }
  return true;
}

// Puts the whole body together, messages before tools, so a bad block is reported ahead of a
// broken schema.
errs::Result<std::string> TreeBody(const llm::ChatRequest& req) {
  J body;
  body["model"] = req.model;
  if (!req.system.empty()) body["system"] = J::array({J{{"type", "text"}, {"text", req.system}}});
  J messages = J::array();
  for (const auto& m : req.messages) {
    auto converted = TreeMessage(m);
    if (!converted) return errs::Fail(std::move(converted.error()));
    // A message with no blocks at all is kept and sent with an empty content array; one that held
    // only reasoning, signed or not, is skipped.
    if (!m.content.empty() && OnlyReasoning((*converted)["content"])) continue;
    messages.push_back(std::move(*converted));
  }
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    J tools = J::array();
    for (const auto& t : req.tools) {
      J tool{{"name", t.name}, {"description", t.description}};
      if (t.input_schema.empty()) {
        tool["input_schema"] = J{{"type", "object"}};
      } else {
        auto schema = common::ParseRaw(t.input_schema);
        if (!schema) {
          return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "anthropic.buildWireRequest",
                                             fmt::format("tool {}: input schema is not JSON", textutil::Quote(t.name))));
        }
        tool["input_schema"] = std::move(*schema);
      }
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  body["max_tokens"] = req.max_tokens ? *req.max_tokens : kDefaultMaxTokens;
  if (req.temperature) body["temperature"] = common::Float32Value(*req.temperature);
  body["stream"] = true;
  if (!req.stop.empty()) body["stop_sequences"] = req.stop;
  // Only the budget is read here, not raw, so a table row that set raw to a usable number would
  // differ from the writer. A budget of 0 leaves the key out.
  if (req.thinking && req.thinking->enabled) {
    J thinking{{"type", "enabled"}};
    if (req.thinking->budget_tokens != 0) thinking["budget_tokens"] = req.thinking->budget_tokens;
    body["thinking"] = std::move(thinking);
  }
  // nlohmann's own dump throws on invalid UTF-8 by default; the row with bad bytes relies on this
  // call returning text with replacements.
  return jsonkit::Dump(body);
}

// ---- The table ----

llm::Message Msg(std::string role, std::vector<llm::ContentBlock> blocks, bool cache = false) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.cache_breakpoint = cache;
  return m;
}

llm::ContentBlock Text(std::string t) { return llm::ContentBlock::OfText(std::move(t)); }

// An empty media type stands for image/png on both sides.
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

llm::ContentBlock Signed(std::string thinking, std::string signature) {
  llm::ContentBlock b = llm::ContentBlock::OfThinking(std::move(thinking));
  b.signature = std::move(signature);
  return b;
}

// A block of the given type and nothing else: a record missing, or a type
// no vendor knows.
llm::ContentBlock Bare(std::string type) {
  llm::ContentBlock b;
  b.type = std::move(type);
  return b;
}

// Leaves the other fields unset, so rows that need them fill them in afterwards.
llm::ChatRequest Req(std::vector<llm::Message> messages) {
  llm::ChatRequest req;
  req.model = "claude-test";
  req.messages = std::move(messages);
  return req;
}

// Folds success and failure into one string, so rows that fail can be compared like the rest. A
// body starts with a brace and cannot be mistaken for an error.
std::string Body(const llm::ChatRequest& req) {
  auto body = BuildRequestBody(kit::Context::Background(), req);
  return body ? *body : "error: " + body.error().Text();
}

std::string Tree(const llm::ChatRequest& req) {
  auto body = TreeBody(req);
  return body ? *body : "error: " + body.error().Text();
}

// Runs each request through both builders and compares the texts, which covers key order, escaping
// and number format as well as which fault is reported first.
TEST(AnthropicRequestWriterTest, BodiesAndErrorsAreTheTreeBuilders) {
  struct Case {
    const char* name;
    llm::ChatRequest req;
  };
  std::vector<Case> cases;
  // The messages key must come out as [], neither null nor missing.
  cases.push_back({"empty history", Req({})});
  // The last three bytes are U+2028, which some JSON writers escape and others leave as it is; the
  // writer must do the same as the dump.
  cases.push_back({"unicode and emoji", Req({Msg("user", {Text("你好 caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8")})})});
  cases.push_back({"control characters and escapes",
                   Req({Msg("user", {Text(std::string("a\x00b\x01\x1f\x7f\b\t\n\f\r\"\\/", 15))})})});
  // In turn: a byte that UTF-8 does not allow, an overlong form, a surrogate half, and a
  // three-byte character cut after two bytes. The number of replacement characters for each must
  // match too.
  cases.push_back({"invalid UTF-8 becomes U+FFFD", Req({Msg("user", {Text("bad \xff\xc0\xaf \xed\xa0\x80 cut \xe4\xbd")})})});
  // The empty text block keeps its type but has no text key, and the message without blocks is
  // still sent.
  cases.push_back({"empty text block and empty message", Req({Msg("user", {Text("")}), Msg("user", {})})});
  cases.push_back(
      {"tool calls and results",
       Req({Msg("user", {Text("run it")}),
            Msg("assistant", {Text("Checking."), Call("call_1", "read", R"({"path": "a\nb.txt", "z": [1, 2.50]})"),
                              Call("", "", ""), Call("call_3", "bad", "{not json")}),
            Msg("tool", {Result("call_1", {Text("hel"), Image("x", ""), llm::ContentBlock::OfThinking("no"),
                                           Text("lo\x01")}),
                         Result("call_2", {Text("denied")}, true), Result("", {}),
                         Result("call_4", {llm::ContentBlock::OfThinking("only")})})})});
  // The two reasoning-only replies reach the skip differently in the tree: the signed one as a
  // single thinking block, the unsigned one as an empty array.
  cases.push_back({"reasoning: signed kept, unsigned dropped, reasoning-only replies skipped",
                   Req({Msg("user", {Text("q")}),
                        Msg("assistant", {Signed("", "sig0"), Signed("why \"so\"", "sig1"),
                                          llm::ContentBlock::OfThinking("unsigned"), Text("answer")}),
                        Msg("assistant", {Signed("only this", "sig2")}),
                        Msg("assistant", {llm::ContentBlock::OfThinking("unsigned only")}), Msg("user", {Text("next")})})});
  // The explicit length of 5 keeps the zero byte and the 0xff after it, where a plain literal
  // would end at "PNG". The quote in the address has to be escaped, and "GIF" wins over the URL
  // given with it.
  cases.push_back({"images by bytes and address",
                   Req({Msg("user", {Text("Look"), Image(std::string("PNG\x00\xff", 5), "", "image/jpeg"),
                                     Image("", "https://example.com/a\"b.jpg"), Image("GIF", "ignored")})})});
  // In the tool turn the marker belongs on the result itself and not on the text inside it.
  cases.push_back({"cache markers: last block, before an image's source, never on reasoning",
                   Req({Msg("user", {Text("a"), Text("b")}, true), Msg("user", {Text("a"), Image("", "u")}, true),
                        Msg("assistant", {Text("t"), Signed("r", "s")}, true),
                        Msg("tool", {Result("c", {Text("x")}, true)}, true),
                        Msg("assistant", {Call("c2", "n", "{}")}, true), Msg("user", {}, true)})});
  {
    llm::ChatRequest req = Req({Msg("user", {Text("hi")})});
    req.system = "You are \"terse\".\n";
    // The second tool has neither text nor schema: its description is still written as "", and its
    // schema becomes {"type":"object"}.
    req.tools = {{"read", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
                 {"noargs", "", ""}};
    req.temperature = 0.7f;
    req.max_tokens = 1024;
    req.stop = {"</done>", "\n\n"};
    req.thinking = llm::ThinkingConfig{true, 2048, "", ""};
    cases.push_back({"every top-level field", std::move(req)});
  }
  {
    llm::ChatRequest req = Req({Msg("user", {Text("hi")})});
    req.thinking = llm::ThinkingConfig{true, 0, "", ""};
    cases.push_back({"thinking without a budget", std::move(req)});
  }
  // A text block comes first, so the writer has already put out part of the message when it meets
  // the bad picture.
  cases.push_back({"image without bytes or address", Req({Msg("user", {Text("x"), Image("", "")})})});
  cases.push_back({"tool_use without its record", Req({Msg("assistant", {Bare(llm::kBlockToolUse)})})});
  cases.push_back({"tool_result without its record", Req({Msg("tool", {Bare(llm::kBlockToolResult)})})});
  cases.push_back({"bad block inside a result", Req({Msg("tool", {Result("c", {Image("", "")})})})});
  cases.push_back({"unknown block type", Req({Msg("user", {Bare("video")})})});
  {
    // Both faults: the block is reported, as the tree builder met it first.
    llm::ChatRequest req = Req({Msg("user", {Bare("video")})});
    req.tools = {{"t", "", "{broken"}};
    cases.push_back({"bad block before a broken schema", std::move(req)});
  }
  {
    // The same broken schema with a sound message, so this time the schema error is the one that
    // comes back.
    llm::ChatRequest req = Req({Msg("user", {Text("x")})});
    req.tools = {{"t", "", "{broken"}};
    cases.push_back({"broken schema", std::move(req)});
  }
  // EXPECT lets the loop go on after a mismatch, so one run shows each row that differs, by name.
  for (const auto& c : cases) EXPECT_EQ(Body(c.req), Tree(c.req)) << c.name;
}

}  // namespace
}  // namespace pelmo::providers::anthropic
