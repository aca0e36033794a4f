// The event data of the vendors' documented streams, for scripting
// FakeVendor replies: each function gives the JSON text of one event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmo::providers::testing {

// Anthropic Messages streaming events; feed them to Reply::Anthropic.
namespace anthropic_events {
std::string MessageStart(int64_t input_tokens, int64_t output_tokens = 1, int64_t cache_read = 0,
                         int64_t cache_write = 0);
// A text or thinking block ("text", "thinking").
std::string BlockStart(int index, std::string_view type);
std::string ToolUseStart(int index, std::string_view id, std::string_view name);
std::string TextDelta(int index, std::string_view text);
std::string ThinkingDelta(int index, std::string_view thinking);
std::string SignatureDelta(int index, std::string_view signature);
std::string InputJSONDelta(int index, std::string_view partial_json);
std::string BlockStop(int index);
std::string MessageDelta(std::string_view stop_reason, int64_t output_tokens);
std::string MessageStop();
std::string Ping();
std::string Error(std::string_view type, std::string_view message);
}  // namespace anthropic_events

// OpenAI chat-completions stream chunks; feed them to Reply::Data.
namespace openai_events {
std::string Content(std::string_view text);
// Reasoning text under the given delta field ("reasoning_content" or "reasoning").
std::string Reasoning(std::string_view text, std::string_view field = "reasoning_content");
// One tool-call entry; id and name are left out when empty (as vendors do
// for the continuation chunks of a call).
std::string ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments);
std::string Finish(std::string_view reason);
// A usage-only final chunk (empty choices).
std::string Usage(int64_t prompt_tokens, int64_t completion_tokens, int64_t cached_tokens = 0);
// An error chunk; code is raw JSON ("429", "\"rate_limited\"", or "" for none).
std::string Error(std::string_view message, std::string_view type, std::string_view code);
}  // namespace openai_events

}  // namespace pelmo::providers::testing
