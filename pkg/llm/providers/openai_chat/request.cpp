// The chat-completions request body.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/common/body_writer.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"

namespace pelmo::providers::openai_chat {

namespace {

using J = nlohmann::ordered_json;

// The text blocks' texts as one string value, written without joining them first.
void WriteJoinedTexts(common::JsonWriter& w, const std::vector<llm::ContentBlock>& blocks) {
  // The pieces between BeginString and EndString make up one JSON string, so "hel" and "lo" in two
  // blocks come out as "hello". With no text block the value is still written, as an empty string,
  // which keeps the key before it valid.
  w.BeginString();
  for (const auto& b : blocks) {
    if (b.type == llm::kBlockText) w.StringPiece(b.text);
  }
  w.EndString();
}

// One image block is enough to switch a message to the array form of content, even an image with
// neither bytes nor address.
bool HasImage(const llm::Message& m) {
  return std::any_of(m.content.begin(), m.content.end(), [](const auto& b) { return b.type == llm::kBlockImage; });
}

// A data: URL for the picture's bytes, else its address; false when it has neither.
bool WriteImageURL(common::JsonWriter& w, const llm::ContentBlock& b) {
  // This test has to come before the first write: once an object is begun it can't be taken back,
  // and the enclosing parts array would hold a half-made entry. WriteMessage ignores the result,
  // so such a picture is simply left out.
  if (b.image_data.empty() && b.image_url.empty()) return false;
  w.BeginObject();
  w.Key("type");
  w.String("image_url");
  w.Key("image_url");
  w.BeginObject();
  w.Key("url");
  // Bytes win over an address when a block has both. The single byte x without a media type gives
  // data:image/png;base64,eA==.
  if (!b.image_data.empty()) {
    w.BeginString();
    w.StringPiece("data:");
    w.StringPiece(b.image_media_type.empty() ? std::string_view("image/png") : std::string_view(b.image_media_type));
    w.StringPiece(";base64,");
    w.Base64Piece(b.image_data);
    w.EndString();
  } else {
    w.String(b.image_url);
  }
  w.EndObject();
  w.EndObject();
  return true;
}

bool KnownRole(const llm::Role& role) {
  return role == llm::kRoleTool || role == llm::kRoleUser || role == llm::kRoleSystem || role == llm::kRoleAssistant;
}

// Writes the wire messages of one history message (a tool message becomes
// one per result). REQUIRES: KnownRole(m.role).
void WriteMessage(common::JsonWriter& w, const llm::Message& m) {
  if (m.role == llm::kRoleTool) {
    for (const auto& b : m.content) {
      // Anything but a result is dropped from a tool message, so one without results writes
      // nothing at all. The result's is_error flag is not written; a failed call shows only
      // through its text.
      if (b.type != llm::kBlockToolResult || !b.tool_result) continue;
      w.BeginObject();
      w.Key("role");
      w.String("tool");
      w.Key("content");
      WriteJoinedTexts(w, b.tool_result->content);
      w.Key("tool_call_id");
      w.String(b.tool_result->tool_use_id);
      w.EndObject();
    }
    return;
  }
  if (m.role == llm::kRoleUser || m.role == llm::kRoleSystem) {
    w.BeginObject();
    w.Key("role");
    w.String(m.role);
    w.Key("content");
    if (HasImage(m)) {
      w.BeginArray();
      for (const auto& b : m.content) {
        // Empty texts are left out of the parts, and block types other than text and image match
        // neither branch and are dropped.
        if (b.type == llm::kBlockText && !b.text.empty()) {
          w.BeginObject();
          w.Key("type");
          w.String("text");
          w.Key("text");
          w.String(b.text);
          w.EndObject();
        } else if (b.type == llm::kBlockImage) {
          WriteImageURL(w, b);
        }
      }
      w.EndArray();
    } else {
      WriteJoinedTexts(w, m.content);
    }
    w.EndObject();
    return;
  }
  // assistant
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  // Content is written even when the message holds only calls; it is then an empty string, not a
  // missing key.
  WriteJoinedTexts(w, m.content);
  // The writer can't withdraw a key once written, so a first pass finds out whether there are
  // calls or reasoning. Without it, a plain answer would carry an empty tool_calls array.
  bool has_calls = false, has_reasoning = false;
  for (const auto& b : m.content) {
    has_calls |= b.type == llm::kBlockToolUse && b.tool_use.has_value();
    has_reasoning |= b.type == llm::kBlockThinking && !b.thinking.empty();
  }
  if (has_calls) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const auto& b : m.content) {
      if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
      w.BeginObject();
      w.Key("id");
      w.String(b.tool_use->id);
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(b.tool_use->name);
      w.Key("arguments");
      // The arguments travel as text inside a JSON string and are not parsed here: {"a":1} goes
      // out as "{\"a\":1}", and broken JSON is passed on unchanged. An empty input becomes {} so
      // that the text is still a JSON object.
      w.String(b.tool_use->input.empty() ? std::string_view("{}") : std::string_view(b.tool_use->input));
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  // Reasoning comes after tool_calls whatever the block order was, and thinking blocks separated
  // by calls are joined into one string.
  if (has_reasoning) {
    w.Key("reasoning_content");
    w.BeginString();
    for (const auto& b : m.content) {
      if (b.type == llm::kBlockThinking) w.StringPiece(b.thinking);
    }
    w.EndString();
  }
  w.EndObject();
}

void WriteMessages(common::JsonWriter& w, const llm::ChatRequest& req) {
  w.BeginArray();
  // The request's system text becomes the first message; system messages within the history keep
  // their own places after it.
  if (!req.system.empty()) {
    w.BeginObject();
    w.Key("role");
    w.String("system");
    w.Key("content");
    w.String(req.system);
    w.EndObject();
  }
  for (const auto& m : req.messages) WriteMessage(w, m);
  w.EndArray();
}

}  // namespace

// The first setting that is filled wins: raw, then effort_level, then the token budget. The budget
// bounds are exclusive: 15001 gives high, 15000 medium, 3001 medium, 3000 low. An empty result
// means no effort was asked for, and BuildRequestBody then leaves the key out.
std::string ReasoningEffort(const std::optional<llm::ThinkingConfig>& thinking) {
  if (!thinking || !thinking->enabled) return {};
  if (!thinking->raw.empty()) return thinking->raw;
  if (!thinking->effort_level.empty()) return thinking->effort_level;
  if (thinking->budget_tokens > 15000) return "high";
  if (thinking->budget_tokens > 3000) return "medium";
  if (thinking->budget_tokens > 0) return "low";
  return {};
}

errs::Result<std::string> BuildRequestBody(const llm::ChatRequest& req) {
  // Every role is checked before anything is written. This gives WriteMessage its precondition,
  // and makes a bad role the reported error even when a tool schema is broken too.
  for (const auto& m : req.messages) {
    if (!KnownRole(m.role)) {
      return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.convertMessage",
                                         fmt::format("unsupported role {}", textutil::Quote(m.role))));
    }
  }
  // Everything but the messages is small and built as a tree; the messages
  // (which may hold a large input) are written from the history straight
  // into the body where the tree holds their place.
  J body;
  body["model"] = req.model;
  // An ordered_json object keeps insertion order, so this null reserves the second place for the
  // messages until the writing loop reaches the key.
  body["messages"] = nullptr;
  if (!req.tools.empty()) {
    J tools = J::array();
    for (const auto& t : req.tools) {
      // A tool without a schema is sent with an object schema that names no properties. One schema
      // that can't be parsed fails the whole request.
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
  // Only a thinking config that is present and disabled asks for reasoning to be switched off; an
  // absent config adds nothing. A thinking key in extra_body takes precedence over both.
  const bool thinking_off = req.thinking && !req.thinking->enabled && !extra.contains("thinking");
  if (!extra.empty() || thinking_off) {
    // nlohmann prints NaN and infinity as null, which would change the request without notice, so
    // they are refused before the merge.
    if (common::HasNonFinite(extra)) {
      return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.buildWireRequest",
                                         "extra_body holds a number JSON cannot carry (NaN or infinity)"));
    }
    // Extra keys replace the request's own (model and messages included); new
    // ones follow in the table's order.
    for (const auto& [key, value] : extra.items()) body[key] = J(value);
    if (thinking_off) body["thinking"] = J{{"type", "disabled"}};
  }
  // If extra_body brought its own messages, the tree already holds them and the loop below writes
  // that value in place of the history.
  const bool own_messages = !extra.contains("messages");

  std::string out;
  out.reserve(common::BodyBytesHint(req));
  common::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, value] : body.items()) {
    w.Key(key);
    if (own_messages && key == "messages") {
      WriteMessages(w, req);
    } else {
      w.Value(value);
    }
  }
  w.EndObject();
  return out;
}

}  // namespace pelmo::providers::openai_chat
