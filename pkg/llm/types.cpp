/*
 * Turns conversation records into JSON and back, and event types and finish reasons into their
 * words. Decoding goes through one family of Decode overloads, templated on the JSON flavour,
 * which call each other for nested records; from_json and DecodeJSON both enter it through
 * kDecode. Encoding goes through the to_json overloads, which write keys in a fixed order and
 * leave out many fields that hold their empty value. A field added to a record has to be handled
 * in both directions, or it is lost on a round trip.
 */
#include "pkg/llm/types.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/base64.h"

namespace pelmo::llm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using jsonkit::Reader;

// ---- decoding, shared by both JSON flavours ----

template <typename J>
void Decode(Reader<J>& r, ToolUseBlock& v);
// Content blocks and tool results nest in each other, so one body has to call an overload defined
// further down. Argument-dependent lookup does not reach into the unnamed namespace, so these
// declarations are what make that call resolve.
template <typename J>
void Decode(Reader<J>& r, ToolResultBlock& v);
template <typename J>
void Decode(Reader<J>& r, ContentBlock& v);

template <typename J>
void Decode(Reader<J>& r, ToolUseBlock& v) {
  if (!r.Object()) return;
  r.Get("id", v.id);
  r.Get("name", v.name);
  // The arguments stay raw JSON instead of being decoded into fields, and to_json puts them back
  // through RawValue.
  r.Raw("input", v.input);
}

// The type word does not choose which fields are read. Each field is tried whatever the type, so a
// block of an unfamiliar type still keeps its data.
template <typename J>
void Decode(Reader<J>& r, ContentBlock& v) {
  if (!r.Object()) return;
  r.Get("type", v.type);
  // The reader fills a plain string, which is then moved into the shared buffer, so a large text
  // is not copied a second time here.
  r.Field("text", [&](Reader<J>& field) {
    std::string text;
    field.Get(text);
    v.text = std::move(text);
  });
  r.Get("image_url", v.image_url);
  r.Field("image_data", [&](Reader<J>& field) {
    std::string encoded;
    field.Get(encoded);
    // An empty string leaves image_data as it was and is not an error; only text that fails to
    // decode as base64 fails the field.
    if (encoded.empty()) return;
    auto bytes = textutil::DecodeBase64(encoded);
    if (!bytes) return field.Fail("illegal base64 data");
    v.image_data = std::move(*bytes);
  });
  r.Get("image_media_type", v.image_media_type);
  r.Get("thinking", v.thinking);
  r.Get("signature", v.signature);
  r.Optional("tool_use", v.tool_use, [](Reader<J>& sub, ToolUseBlock& out) { Decode(sub, out); });
  r.Optional("tool_result", v.tool_result, [](Reader<J>& sub, ToolResultBlock& out) { Decode(sub, out); });
}

template <typename J>
void Decode(Reader<J>& r, ToolResultBlock& v) {
  if (!r.Object()) return;
  r.Get("tool_use_id", v.tool_use_id);
  // Each element goes back through the ContentBlock overload, which may in turn hold another tool
  // result.
  r.List("content", v.content, [](Reader<J>& sub, ContentBlock& out) { Decode(sub, out); });
  r.Get("is_error", v.is_error);
  r.Get("duration_ms", v.duration_ms);
}

template <typename J>
void Decode(Reader<J>& r, Message& v) {
  if (!r.Object()) return;
  r.Get("role", v.role);
  r.List("content", v.content, [](Reader<J>& sub, ContentBlock& out) { Decode(sub, out); });
  r.Get("cache_breakpoint", v.cache_breakpoint);
}

template <typename J>
void Decode(Reader<J>& r, ToolSchema& v) {
  if (!r.Object()) return;
  r.Get("name", v.name);
  r.Get("description", v.description);
  r.Raw("input_schema", v.input_schema);
}

template <typename J>
void Decode(Reader<J>& r, ThinkingConfig& v) {
  if (!r.Object()) return;
  r.Get("enabled", v.enabled);
  r.Get("budget_tokens", v.budget_tokens);
  r.Get("effort_level", v.effort_level);
  r.Get("raw", v.raw);
}

template <typename J>
void Decode(Reader<J>& r, Usage& v) {
  if (!r.Object()) return;
  r.Get("input_tokens", v.input_tokens);
  r.Get("output_tokens", v.output_tokens);
  r.Get("cache_read_input", v.cache_read_input);
  r.Get("cache_write_input", v.cache_write_input);
  r.Get("thinking_tokens", v.thinking_tokens);
}

// A whole history is a bare array with no object around it, hence Elements rather than Object and
// named fields.
template <typename J>
void Decode(Reader<J>& r, std::vector<Message>& v) {
  r.Elements(v, [](Reader<J>& sub, Message& out) { Decode(sub, out); });
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

}  // namespace

// ---- records ----

bool ToolResultBlock::operator==(const ToolResultBlock& o) const {
  // Results with different ids are told apart before their content, the costly part, is compared.
  return tool_use_id == o.tool_use_id && content == o.content && is_error == o.is_error &&
         duration_ms == o.duration_ms;
}

// Taking a SharedText by value lets a caller's existing text be shared by reference, and the move
// then avoids touching the holder count again.
ContentBlock ContentBlock::OfText(SharedText text) {
  ContentBlock b;
  b.type = kBlockText;
  b.text = std::move(text);
  return b;
}

ContentBlock ContentBlock::OfThinking(std::string thinking) {
  ContentBlock b;
  b.type = kBlockThinking;
  b.thinking = std::move(thinking);
  return b;
}

ContentBlock ContentBlock::OfToolUse(ToolUseBlock call) {
  ContentBlock b;
  b.type = kBlockToolUse;
  b.tool_use = std::move(call);
  return b;
}

ContentBlock ContentBlock::OfToolResult(ToolResultBlock result) {
  ContentBlock b;
  b.type = kBlockToolResult;
  b.tool_result = std::move(result);
  return b;
}

// Neither operand changes: 100 input tokens plus 20 gives a new Usage with 120. A counter missing
// from this list would silently be left at its default in the sum.
Usage Usage::Add(const Usage& o) const {
  return Usage{
      .input_tokens = input_tokens + o.input_tokens,
      .output_tokens = output_tokens + o.output_tokens,
      .cache_read_input = cache_read_input + o.cache_read_input,
      .cache_write_input = cache_write_input + o.cache_write_input,
      .thinking_tokens = thinking_tokens + o.thinking_tokens,
  };
}

// ---- encoding ----

void to_json(ordered_json& j, const ToolUseBlock& v) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["input"] = jsonkit::RawValue(v.input);
}

void to_json(ordered_json& j, const ToolResultBlock& v) {
  j = ordered_json::object();
  j["tool_use_id"] = v.tool_use_id;
  // The array is written even when there are no blocks. ordered_json stores its members in a
  // vector, so inserting another key can invalidate this reference; the blocks must all be added
  // before is_error and duration_ms.
  auto& content = j["content"] = ordered_json::array();
  for (const auto& b : v.content) content.push_back(b);
  if (v.is_error) j["is_error"] = true;
  if (v.duration_ms != 0) j["duration_ms"] = v.duration_ms;
}

// Only type is always written. A block from OfText("hi") yields type and text alone, and one from
// OfText("") yields just type.
void to_json(ordered_json& j, const ContentBlock& v) {
  j = ordered_json::object();
  j["type"] = v.type;
  if (!v.text.empty()) j["text"] = v.text.str();
  if (!v.image_url.empty()) j["image_url"] = v.image_url;
  // JSON strings cannot carry arbitrary bytes, so the image travels as base64, which the decoder
  // above reverses.
  if (!v.image_data.empty()) j["image_data"] = textutil::EncodeBase64(v.image_data);
  if (!v.image_media_type.empty()) j["image_media_type"] = v.image_media_type;
  if (!v.thinking.empty()) j["thinking"] = v.thinking;
  if (!v.signature.empty()) j["signature"] = v.signature;
  // Presence decides here, not content: a tool call that is set but has an empty id is still
  // written.
  if (v.tool_use) j["tool_use"] = *v.tool_use;
  if (v.tool_result) j["tool_result"] = *v.tool_result;
}

void to_json(ordered_json& j, const Message& v) {
  j = ordered_json::object();
  j["role"] = v.role;
  // As with tool results, this reference must not be used once cache_breakpoint has been inserted.
  auto& content = j["content"] = ordered_json::array();
  for (const auto& b : v.content) content.push_back(b);
  if (v.cache_breakpoint) j["cache_breakpoint"] = true;
}

void to_json(ordered_json& j, const ToolSchema& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["input_schema"] = jsonkit::RawValue(v.input_schema);
}

void to_json(ordered_json& j, const ThinkingConfig& v) {
  j = ordered_json::object();
  // Written even when false, unlike the settings below, which are dropped when zero or empty.
  j["enabled"] = v.enabled;
  if (v.budget_tokens != 0) j["budget_tokens"] = v.budget_tokens;
  if (!v.effort_level.empty()) j["effort_level"] = v.effort_level;
  if (!v.raw.empty()) j["raw"] = v.raw;
}

// Input and output counts appear even at zero, the others only when nonzero: 120 in, 30 out and no
// cache or thinking tokens gives just two keys.
void to_json(ordered_json& j, const Usage& v) {
  j = ordered_json::object();
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  if (v.cache_read_input != 0) j["cache_read_input"] = v.cache_read_input;
  if (v.cache_write_input != 0) j["cache_write_input"] = v.cache_write_input;
  if (v.thinking_tokens != 0) j["thinking_tokens"] = v.thinking_tokens;
}

// json and ordered_json are distinct types, so each record needs a from_json for both; the two
// share the same decoders.
#define PELMO_LLM_FROM_JSON(T)                                            \
  void from_json(const ordered_json& j, T& v) { jsonkit::FromJSON(j, v, kDecode); }        \
  void from_json(const json& j, T& v) { jsonkit::FromJSON(j, v, kDecode); }

PELMO_LLM_FROM_JSON(ToolUseBlock)
PELMO_LLM_FROM_JSON(ToolResultBlock)
PELMO_LLM_FROM_JSON(ContentBlock)
PELMO_LLM_FROM_JSON(Message)
PELMO_LLM_FROM_JSON(ToolSchema)
PELMO_LLM_FROM_JSON(ThinkingConfig)
PELMO_LLM_FROM_JSON(Usage)

#undef PELMO_LLM_FROM_JSON

// ---- text forms ----

template <typename T>
std::string EncodeJSON(const T& value) {
  return jsonkit::EncodeText(value);
}

template <typename T>
errs::Result<T> DecodeJSON(std::string_view text) {
  auto out = jsonkit::DecodeText<T>(text, kDecode);
  // The decoder's own error is kept inside a kInvalidInput error, so callers can test the kind and
  // still report the cause.
  if (!out) return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "llm.DecodeJSON", std::move(out.error())));
  return std::move(*out);
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new record needs its own line below.
#define PELMO_LLM_JSON_TEXT(T)                           \
  template std::string EncodeJSON<T>(const T&);          \
  template errs::Result<T> DecodeJSON<T>(std::string_view);

PELMO_LLM_JSON_TEXT(ToolUseBlock)
PELMO_LLM_JSON_TEXT(ToolResultBlock)
PELMO_LLM_JSON_TEXT(ContentBlock)
PELMO_LLM_JSON_TEXT(Message)
PELMO_LLM_JSON_TEXT(ToolSchema)
PELMO_LLM_JSON_TEXT(ThinkingConfig)
PELMO_LLM_JSON_TEXT(Usage)
PELMO_LLM_JSON_TEXT(std::vector<Message>)

#undef PELMO_LLM_JSON_TEXT

std::string_view StreamEventTypeName(StreamEventType type) {
  switch (type) {
    case StreamEventType::kTextDelta:
      return "text_delta";
    case StreamEventType::kThinkingDelta:
      return "thinking_delta";
    case StreamEventType::kThinkingSignature:
      return "thinking_signature";
    case StreamEventType::kToolCallStart:
      return "tool_call_start";
    case StreamEventType::kToolCallDelta:
      return "tool_call_delta";
    case StreamEventType::kToolCallEnd:
      return "tool_call_end";
    case StreamEventType::kUsage:
      return "usage";
    case StreamEventType::kFinish:
      return "finish";
    case StreamEventType::kError:
      return "error";
  }
  // Reached only by a value that none of the cases names.
  return "unknown";
}

std::string_view FinishReasonName(FinishReason reason) {
  switch (reason) {
    // No reason is the empty word, which ParseFinishReason maps back to kNone.
    case FinishReason::kNone:
      return "";
    case FinishReason::kStop:
      return "stop";
    case FinishReason::kLength:
      return "length";
    case FinishReason::kToolCalls:
      return "tool_calls";
    case FinishReason::kError:
      return "error";
  }
  return "";
}

std::optional<FinishReason> ParseFinishReason(std::string_view word) {
  // Searching by FinishReasonName keeps the words in one place. The match is exact, so "stop"
  // gives kStop and "Stop" gives nullopt. A new reason must join this list as well as the switch,
  // or its word will not parse.
  for (FinishReason r : {FinishReason::kNone, FinishReason::kStop, FinishReason::kLength, FinishReason::kToolCalls,
                         FinishReason::kError}) {
    if (FinishReasonName(r) == word) return r;
  }
  return std::nullopt;
}

}  // namespace pelmo::llm
