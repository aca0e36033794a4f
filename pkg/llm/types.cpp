#include "pkg/llm/types.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "pkg/llm/jsonutil.h"

namespace pelmo::llm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using jsonutil::DecodeFailure;
using jsonutil::ReadBool;
using jsonutil::ReadInt;
using jsonutil::ReadList;
using jsonutil::ReadString;
using jsonutil::RequireObject;

// Standard Base64 with padding, as Go writes []byte fields. OpenSSL's block
// functions take int lengths, so long inputs go through in chunks.
std::string EncodeBase64(std::string_view in) {
  constexpr size_t kChunk = 3 * 16384;
  // EVP_EncodeBlock writes a trailing NUL: room for one more, dropped at the end.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  size_t len = 0;
  for (size_t pos = 0; pos < in.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, in.size() - pos);
    len += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + len),
                                               reinterpret_cast<const unsigned char*>(in.data() + pos),
                                               static_cast<int>(n)));
  }
  out.resize(len);
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes what EncodeBase64 writes; line breaks are skipped as Go's decoder
// does. Anything else out of place fails: OpenSSL alone would accept
// whitespace and misplaced padding and hide the padding in its length.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in[in.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    if (!IsBase64Char(in[i])) return std::nullopt;
  }
  constexpr size_t kChunk = 4 * 16384;
  std::string out(in.size() / 4 * 3, '\0');
  size_t len = 0;
  for (size_t pos = 0; pos < in.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, in.size() - pos);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + len),
                                        reinterpret_cast<const unsigned char*>(in.data() + pos),
                                        static_cast<int>(n));
    if (written < 0) return std::nullopt;
    len += static_cast<size_t>(written);
  }
  out.resize(len);
  out.resize(out.size() - pad);
  return out;
}

// ---- decoding, shared by both JSON flavours ----

template <typename J>
void Decode(const J& j, ToolUseBlock& v);
template <typename J>
void Decode(const J& j, ToolResultBlock& v);
template <typename J>
void Decode(const J& j, ContentBlock& v);
template <typename J>
void Decode(const J& j, Message& v);

template <typename J>
void Decode(const J& j, ToolUseBlock& v) {
  if (!RequireObject(j)) return;
  ReadString(j, "id", v.id);
  ReadString(j, "name", v.name);
  jsonutil::ReadRaw(j, "input", v.input);
}

template <typename J>
void Decode(const J& j, ContentBlock& v) {
  if (!RequireObject(j)) return;
  ReadString(j, "type", v.type);
  ReadString(j, "text", v.text);
  ReadString(j, "image_url", v.image_url);
  std::string encoded;
  ReadString(j, "image_data", encoded);
  if (!encoded.empty()) {
    auto bytes = DecodeBase64(encoded);
    if (!bytes) throw DecodeFailure{"image_data", "illegal base64 data"};
    v.image_data = std::move(*bytes);
  }
  ReadString(j, "image_media_type", v.image_media_type);
  ReadString(j, "thinking", v.thinking);
  ReadString(j, "signature", v.signature);
  jsonutil::ReadOptional(j, "tool_use", v.tool_use, [](const J& sub, ToolUseBlock& out) { Decode(sub, out); });
  jsonutil::ReadOptional(j, "tool_result", v.tool_result,
                         [](const J& sub, ToolResultBlock& out) { Decode(sub, out); });
}

template <typename J>
void Decode(const J& j, ToolResultBlock& v) {
  if (!RequireObject(j)) return;
  ReadString(j, "tool_use_id", v.tool_use_id);
  ReadList(j, "content", v.content, [](const J& sub, ContentBlock& out) { Decode(sub, out); });
  ReadBool(j, "is_error", v.is_error);
  ReadInt(j, "duration_ms", v.duration_ms);
}

template <typename J>
void Decode(const J& j, Message& v) {
  if (!RequireObject(j)) return;
  ReadString(j, "role", v.role);
  ReadList(j, "content", v.content, [](const J& sub, ContentBlock& out) { Decode(sub, out); });
  ReadBool(j, "cache_breakpoint", v.cache_breakpoint);
}

template <typename J>
void Decode(const J& j, ToolSchema& v) {
  if (!RequireObject(j)) return;
  ReadString(j, "name", v.name);
  ReadString(j, "description", v.description);
  jsonutil::ReadRaw(j, "input_schema", v.input_schema);
}

template <typename J>
void Decode(const J& j, ThinkingConfig& v) {
  if (!RequireObject(j)) return;
  ReadBool(j, "enabled", v.enabled);
  ReadInt(j, "budget_tokens", v.budget_tokens);
  ReadString(j, "effort_level", v.effort_level);
  ReadString(j, "raw", v.raw);
}

template <typename J>
void Decode(const J& j, Usage& v) {
  if (!RequireObject(j)) return;
  ReadInt(j, "input_tokens", v.input_tokens);
  ReadInt(j, "output_tokens", v.output_tokens);
  ReadInt(j, "cache_read_input", v.cache_read_input);
  ReadInt(j, "cache_write_input", v.cache_write_input);
  ReadInt(j, "thinking_tokens", v.thinking_tokens);
}

template <typename J>
void Decode(const J& j, std::vector<Message>& v) {
  if (j.is_null()) return;
  if (!j.is_array()) throw DecodeFailure{"", jsonutil::TypeReason("array", j)};
  v.clear();
  v.reserve(j.size());
  size_t i = 0;
  for (const auto& item : j) {
    try {
      Decode(item, v.emplace_back());
    } catch (DecodeFailure& f) {
      f.path = jsonutil::JoinPath("[" + std::to_string(i) + "]", f.path);
      throw;
    }
    ++i;
  }
}

// The public from_json: a depth guard (a tree parsed by someone else may be
// arbitrarily deep, and decoding and dumping recurse), then the decoder, its
// failure turned into the exception nlohmann's callers expect.
template <typename J, typename T>
void FromJSON(const J& j, T& v) {
  T out;
  try {
    jsonutil::CheckDepth(j);
    Decode(j, out);
  } catch (const DecodeFailure& f) {
    throw json::type_error::create(302, f.Text(), nullptr);
  }
  v = std::move(out);
}

}  // namespace

// ---- records ----

bool ToolResultBlock::operator==(const ToolResultBlock& o) const {
  return tool_use_id == o.tool_use_id && content == o.content && is_error == o.is_error &&
         duration_ms == o.duration_ms;
}

ContentBlock ContentBlock::OfText(std::string text) {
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
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["input"] = jsonutil::RawValue(v.input);
}

void to_json(ordered_json& j, const ToolResultBlock& v) {
  j = ordered_json::object();
  j["tool_use_id"] = v.tool_use_id;
  auto& content = j["content"] = ordered_json::array();
  for (const auto& b : v.content) content.push_back(b);
  if (v.is_error) j["is_error"] = true;
  if (v.duration_ms != 0) j["duration_ms"] = v.duration_ms;
}

void to_json(ordered_json& j, const ContentBlock& v) {
  j = ordered_json::object();
  j["type"] = v.type;
  if (!v.text.empty()) j["text"] = v.text;
  if (!v.image_url.empty()) j["image_url"] = v.image_url;
  if (!v.image_data.empty()) j["image_data"] = EncodeBase64(v.image_data);
  if (!v.image_media_type.empty()) j["image_media_type"] = v.image_media_type;
  if (!v.thinking.empty()) j["thinking"] = v.thinking;
  if (!v.signature.empty()) j["signature"] = v.signature;
  if (v.tool_use) j["tool_use"] = *v.tool_use;
  if (v.tool_result) j["tool_result"] = *v.tool_result;
}

void to_json(ordered_json& j, const Message& v) {
  j = ordered_json::object();
  j["role"] = v.role;
  auto& content = j["content"] = ordered_json::array();
  for (const auto& b : v.content) content.push_back(b);
  if (v.cache_breakpoint) j["cache_breakpoint"] = true;
}

void to_json(ordered_json& j, const ToolSchema& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["input_schema"] = jsonutil::RawValue(v.input_schema);
}

void to_json(ordered_json& j, const ThinkingConfig& v) {
  j = ordered_json::object();
  j["enabled"] = v.enabled;
  if (v.budget_tokens != 0) j["budget_tokens"] = v.budget_tokens;
  if (!v.effort_level.empty()) j["effort_level"] = v.effort_level;
  if (!v.raw.empty()) j["raw"] = v.raw;
}

void to_json(ordered_json& j, const Usage& v) {
  j = ordered_json::object();
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  if (v.cache_read_input != 0) j["cache_read_input"] = v.cache_read_input;
  if (v.cache_write_input != 0) j["cache_write_input"] = v.cache_write_input;
  if (v.thinking_tokens != 0) j["thinking_tokens"] = v.thinking_tokens;
}

#define PELMO_LLM_FROM_JSON(T)                                            \
  void from_json(const ordered_json& j, T& v) { FromJSON(j, v); }        \
  void from_json(const json& j, T& v) { FromJSON(j, v); }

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
  const ordered_json j = value;
  return jsonutil::Dump(j);
}

template <typename T>
errs::Result<T> DecodeJSON(std::string_view text) {
  auto parsed = jsonutil::Parse(text);
  if (!parsed) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "llm.DecodeJSON", parsed.error()));
  }
  T out;
  try {
    Decode(*parsed, out);
  } catch (const DecodeFailure& f) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "llm.DecodeJSON", f.Text()));
  }
  return out;
}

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
  return "unknown";
}

std::string_view FinishReasonName(FinishReason reason) {
  switch (reason) {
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
  for (FinishReason r : {FinishReason::kNone, FinishReason::kStop, FinishReason::kLength, FinishReason::kToolCalls,
                         FinishReason::kError}) {
    if (FinishReasonName(r) == word) return r;
  }
  return std::nullopt;
}

}  // namespace pelmo::llm
