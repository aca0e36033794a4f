// The vocabulary in which the agent talks to chat models, independent of any
// vendor: messages made of typed content blocks, tool declarations, calls and
// results, a reasoning request, token usage, one model call (ChatRequest) and
// the events of a streamed reply (StreamEvent).
//
// Message and everything inside it is also a stored format: a session file
// holds the conversation as one JSON object per message, so the JSON keys and
// their order are binding. ToolSchema, ThinkingConfig and Usage have JSON
// forms of the same style. ChatRequest and StreamEvent live in memory only
// and have none.
//
// Raw JSON (tool-call arguments, input schemas) is held as text, exactly as a
// vendor sent it or a tool declared it: providers and tools pass it on without
// a decode and re-encode step, and the text may be incomplete JSON (a stream
// cut in the middle of a call's arguments). In the JSON form it is embedded
// as a JSON value, not as a quoted string.
//
// All records are plain values: copyable, not synchronized. Copies of a
// content block share its text (SharedText), so copying a history does not
// copy its texts (nor its pictures).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/jsonkit/json_object.h"
#include "pkg/llm/shared_text.h"
#include "pkg/errs/errs.h"

namespace pelmo::llm {

// Word types. The constants are the only words this system produces; words
// read from a stored session are kept as they are.
using Role = std::string;
inline constexpr char kRoleUser[] = "user";
inline constexpr char kRoleAssistant[] = "assistant";
// Tool results travel in messages of this role.
inline constexpr char kRoleTool[] = "tool";
// Accepted by the OpenAI-compatible provider only.
inline constexpr char kRoleSystem[] = "system";

using BlockType = std::string;
inline constexpr char kBlockText[] = "text";
inline constexpr char kBlockImage[] = "image";
inline constexpr char kBlockThinking[] = "thinking";
inline constexpr char kBlockToolUse[] = "tool_use";
inline constexpr char kBlockToolResult[] = "tool_result";

// The kinds of event in a streamed reply. In memory only: no event is stored
// or sent on a wire, so the names exist for logs and test descriptions.
enum class StreamEventType {
  kTextDelta,
  kThinkingDelta,
  // The vendor's seal over the reasoning just streamed; it must go back with
  // that reasoning on a later call (Anthropic refuses reasoning without it).
  kThinkingSignature,
  kToolCallStart,
  kToolCallDelta,
  kToolCallEnd,
  kUsage,
  kFinish,
  kError,
};

// "text_delta", "thinking_delta", "thinking_signature", "tool_call_start",
// "tool_call_delta", "tool_call_end", "usage", "finish", "error".
std::string_view StreamEventTypeName(StreamEventType type);

// Why a reply ended. Providers report any vendor reason they do not know as
// kError; kNone means no reason arrived.
enum class FinishReason {
  kNone,
  kStop,
  kLength,
  kToolCalls,
  kError,
};

// The word of a reason as front ends, logs and stored records spell it:
// "" (kNone), "stop", "length", "tool_calls", "error".
std::string_view FinishReasonName(FinishReason reason);
// The reason of a word; nullopt for a word outside the list ("" gives kNone).
std::optional<FinishReason> ParseFinishReason(std::string_view word);

// What a model call is for; carried to the vendor in the session headers.
inline constexpr char kCallMain[] = "main";
inline constexpr char kCallSub[] = "sub";
inline constexpr char kCallSummary[] = "summary";
inline constexpr char kCallVision[] = "vision";
inline constexpr char kCallClassifier[] = "classifier";
inline constexpr char kCallLeader[] = "leader";
inline constexpr char kCallMemory[] = "memory";
inline constexpr char kCallProbe[] = "probe";

struct ContentBlock;

// One tool call requested by the model.
// JSON: {"id", "name", "input"}; every key always written, "input" as the
// JSON value itself (null when the text is empty; a text that is not valid
// JSON is written as a JSON string so that nothing is lost).
struct ToolUseBlock {
  std::string id;    // the vendor's call id
  std::string name;  // the tool name
  std::string input;  // raw JSON text of the arguments

  bool operator==(const ToolUseBlock&) const = default;
};

// The answer to one tool call.
// JSON: {"tool_use_id", "content", "is_error"?, "duration_ms"?}; "content"
// is always written (an empty list as []).
struct ToolResultBlock {
  std::string tool_use_id;            // the id of the call answered
  std::vector<ContentBlock> content;  // as a rule one text block
  bool is_error = false;
  int64_t duration_ms = 0;  // how long the tool ran

  bool operator==(const ToolResultBlock&) const;
};

// One block of a message; `type` says which of the other fields is used.
// JSON: {"type", "text"?, "image_url"?, "image_data"?, "image_media_type"?,
// "thinking"?, "signature"?, "tool_use"?, "tool_result"?}; every key but "type" is omitted
// when empty or absent; "image_data" is standard Base64 with padding.
struct ContentBlock {
  BlockType type;
  // "text"; copies of the block share it (see SharedText).
  SharedText text;
  std::string image_url;         // "image": the picture by address
  // "image": the picture's bytes; used over the URL when both are set.
  // Copies of the block share them, like text: a picture handed from a tool
  // to a model call is never copied on the way.
  SharedText image_data;
  std::string image_media_type;  // "image": MIME type of image_data; providers assume "image/png" when empty
  std::string thinking;          // "thinking": reasoning text of a reply
  // "thinking": the vendor's signature over `thinking`, returned with it on
  // later calls; empty when the vendor gave none.
  std::string signature;
  std::optional<ToolUseBlock> tool_use;        // "tool_use"
  std::optional<ToolResultBlock> tool_result;  // "tool_result"

  static ContentBlock OfText(SharedText text);
  static ContentBlock OfThinking(std::string thinking);
  static ContentBlock OfToolUse(ToolUseBlock call);
  static ContentBlock OfToolResult(ToolResultBlock result);

  bool operator==(const ContentBlock&) const = default;
};

// One entry of a conversation history.
// JSON: {"role", "content", "cache_breakpoint"?}; "content" always written.
struct Message {
  Role role;
  std::vector<ContentBlock> content;
  // Asks for a prompt-cache marker after this message (Anthropic provider only).
  bool cache_breakpoint = false;

  bool operator==(const Message&) const = default;
};

// A tool as offered to the model.
// JSON: {"name", "description", "input_schema"}; "input_schema" embedded as
// for ToolUseBlock::input.
struct ToolSchema {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON text of a JSON Schema

  bool operator==(const ToolSchema&) const = default;
};

// The reasoning request of one call. A request without one leaves reasoning
// to the vendor's default; enabled == false asks to switch it off where the
// vendor allows it.
// JSON: {"enabled", "budget_tokens"?, "effort_level"?, "raw"?}.
struct ThinkingConfig {
  bool enabled = false;
  int64_t budget_tokens = 0;  // reasoning token budget; 0 = none
  std::string effort_level;   // a vendor effort word such as "high"
  std::string raw;            // a vendor value passed through untouched

  bool operator==(const ThinkingConfig&) const = default;
};

// Token counts reported for one call.
// JSON: {"input_tokens", "output_tokens", "cache_read_input"?,
// "cache_write_input"?, "thinking_tokens"?}.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input = 0;   // input tokens served from the vendor's prompt cache
  int64_t cache_write_input = 0;  // input tokens written into that cache
  int64_t thinking_tokens = 0;

  // The field-by-field sum.
  Usage Add(const Usage& other) const;

  bool operator==(const Usage&) const = default;
};

// One model call. Callers choose the Client through the Registry; `provider`
// is informational and no provider reads it.
struct ChatRequest {
  std::string provider;
  std::string model;   // model name sent to the vendor
  std::string system;  // system prompt; empty = none
  std::vector<Message> messages;  // oldest first
  std::vector<ToolSchema> tools;
  std::optional<float> temperature;   // absent = the vendor's default
  std::optional<int64_t> max_tokens;  // absent = the provider's default
  bool stream = false;                // providers always stream regardless
  std::vector<std::string> stop;
  std::optional<ThinkingConfig> thinking;
  // Extra top-level fields of the vendor request body (OpenAI-compatible provider).
  jsonkit::JsonObject extra_body;
  std::string user_id;     // end-user id for vendors that accept one
  std::string session_id;  // carried in the session headers
  std::string call_kind;   // kCallMain, kCallSub, ...; carried in the session headers
  std::string sub_id;      // sub-agent id; carried in the session headers
};

// One event of a streamed reply.
struct StreamEvent {
  StreamEventType type = StreamEventType::kTextDelta;
  std::string text;             // text_delta, thinking_delta
  std::string signature;        // thinking_signature: belongs to the reasoning streamed before it
  std::string tool_call_id;     // tool_call_start, tool_call_delta, tool_call_end
  std::string tool_call_name;   // tool_call_start
  std::string tool_call_delta;  // tool_call_delta: a piece of the call's JSON arguments
  std::optional<Usage> usage;   // usage
  FinishReason finish_reason = FinishReason::kNone;  // finish
  std::optional<errs::Error> err;  // error
};

// JSON forms. to_json writes keys in field order (hence ordered_json);
// from_json reads either flavour (only ordered_json keeps the key order of
// embedded raw JSON; nlohmann::json sorts it), ignores unknown keys, treats a missing or
// null key as empty, and throws nlohmann::json::exception (type_error 302,
// message naming the key path) on a value of the wrong type or bad Base64.
// They exist for records that embed these (a session file); code outside a
// JSON tree uses EncodeJSON / DecodeJSON, which never throw.
void to_json(nlohmann::ordered_json& j, const ToolUseBlock& v);
void to_json(nlohmann::ordered_json& j, const ToolResultBlock& v);
void to_json(nlohmann::ordered_json& j, const ContentBlock& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const ToolSchema& v);
void to_json(nlohmann::ordered_json& j, const ThinkingConfig& v);
void to_json(nlohmann::ordered_json& j, const Usage& v);
void from_json(const nlohmann::ordered_json& j, ToolUseBlock& v);
void from_json(const nlohmann::ordered_json& j, ToolResultBlock& v);
void from_json(const nlohmann::ordered_json& j, ContentBlock& v);
void from_json(const nlohmann::ordered_json& j, Message& v);
void from_json(const nlohmann::ordered_json& j, ToolSchema& v);
void from_json(const nlohmann::ordered_json& j, ThinkingConfig& v);
void from_json(const nlohmann::ordered_json& j, Usage& v);
void from_json(const nlohmann::json& j, ToolUseBlock& v);
void from_json(const nlohmann::json& j, ToolResultBlock& v);
void from_json(const nlohmann::json& j, ContentBlock& v);
void from_json(const nlohmann::json& j, Message& v);
void from_json(const nlohmann::json& j, ToolSchema& v);
void from_json(const nlohmann::json& j, ThinkingConfig& v);
void from_json(const nlohmann::json& j, Usage& v);

// Compact JSON text of a record (invalid UTF-8 becomes U+FFFD, never an
// error). T is one of the records with a JSON form above, or
// std::vector<Message> (a whole history as a JSON array).
template <typename T>
std::string EncodeJSON(const T& value);

// Reads a record from JSON text. Malformed text, a wrong value type, bad
// Base64 or nesting deeper than 512 levels give an invalid_input error
// (op "llm.DecodeJSON"); never throws.
template <typename T>
errs::Result<T> DecodeJSON(std::string_view text);

}  // namespace pelmo::llm
