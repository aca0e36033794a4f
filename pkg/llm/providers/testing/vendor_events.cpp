/*
 * Builds the JSON text of single stream events from a few arguments, with fixed values for the ids
 * and model names. Each function assembles an ordered JSON value and passes it through Dump, so
 * fields come out in the order written here. The Anthropic block deltas share one envelope helper,
 * and the OpenAI chunks other than errors share another. Nothing is kept between calls: the caller
 * picks the indexes and the order of events that make up a plausible stream.
 */
#include "pkg/llm/providers/testing/vendor_events.h"

#include <nlohmann/json.hpp>

namespace pelmo::providers::testing {

namespace {

using J = nlohmann::ordered_json;

// An indent of -1 gives compact output on one line, and line breaks inside strings are escaped, so
// the text fits a single SSE data line. The replace handler turns invalid UTF-8 into U+FFFD where
// the default handler would throw.
std::string Dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

}  // namespace

namespace anthropic_events {

// The cache arguments come in the opposite order to their JSON fields: MessageStart(10, 1, 5, 3)
// gives cache_read_input_tokens 5 and cache_creation_input_tokens 3.
std::string MessageStart(int64_t input_tokens, int64_t output_tokens, int64_t cache_read, int64_t cache_write) {
  J usage = {{"input_tokens", input_tokens},
             {"cache_creation_input_tokens", cache_write},
             {"cache_read_input_tokens", cache_read},
             {"output_tokens", output_tokens}};
  J message = {{"id", "msg_01"},       {"type", "message"},     {"role", "assistant"},
               {"content", J::array()}, {"model", "claude-test"}, {"stop_reason", nullptr},
               {"stop_sequence", nullptr}, {"usage", usage}};
  return Dump(J{{"type", "message_start"}, {"message", message}});
}

// A type other than "thinking" gets an empty text field, whatever its name; tool blocks need
// ToolUseStart.
std::string BlockStart(int index, std::string_view type) {
  J block = {{"type", type}};
  if (type == "thinking") {
    block["thinking"] = "";
    block["signature"] = "";
  } else {
    block["text"] = "";
  }
  return Dump(J{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}

std::string ToolUseStart(int index, std::string_view id, std::string_view name) {
  // The input starts as an empty object; the arguments follow as text fragments through
  // InputJSONDelta.
  J block = {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", J::object()}};
  return Dump(J{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}

namespace {
// Callers pass a braced list of pairs, which the JSON library reads as an object because each
// element is a two-item list starting with a string.
std::string Delta(int index, J delta) {
  return Dump(J{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}
}  // namespace

std::string TextDelta(int index, std::string_view text) { return Delta(index, {{"type", "text_delta"}, {"text", text}}); }

std::string ThinkingDelta(int index, std::string_view thinking) {
  return Delta(index, {{"type", "thinking_delta"}, {"thinking", thinking}});
}

std::string SignatureDelta(int index, std::string_view signature) {
  return Delta(index, {{"type", "signature_delta"}, {"signature", signature}});
}

std::string InputJSONDelta(int index, std::string_view partial_json) {
  return Delta(index, {{"type", "input_json_delta"}, {"partial_json", partial_json}});
}

std::string BlockStop(int index) { return Dump(J{{"type", "content_block_stop"}, {"index", index}}); }

std::string MessageDelta(std::string_view stop_reason, int64_t output_tokens) {
  return Dump(J{{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", output_tokens}}}});
}

std::string MessageStop() { return Dump(J{{"type", "message_stop"}}); }

std::string Ping() { return Dump(J{{"type", "ping"}}); }

std::string Error(std::string_view type, std::string_view message) {
  return Dump(J{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

}  // namespace anthropic_events

namespace openai_events {

namespace {
// The id is the same in each chunk, so chunks scripted one after another read as parts of one
// completion.
J Chunk(J choices) {
  return J{{"id", "chatcmpl-1"},
           {"object", "chat.completion.chunk"},
           {"created", 1700000000},
           {"model", "test-model"},
           {"choices", std::move(choices)}};
}

std::string DeltaChunk(J delta) {
  // J::array forces a list of one choice. Its finish_reason stays null here; Finish sends the
  // reason with an empty delta.
  return Dump(Chunk(J::array({J{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}})));
}
}  // namespace

std::string Content(std::string_view text) { return DeltaChunk({{"content", text}}); }

std::string Reasoning(std::string_view text, std::string_view field) { return DeltaChunk({{field, text}}); }

// The type goes with the id. ToolCall(0, "c1", "read", "") opens a call with id, type and name;
// ToolCall(0, "", "", "{\"p\":") then carries only the index and the arguments. These stay a
// string and are not parsed, so a fragment may be incomplete JSON.
std::string ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  J call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  J function = J::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = arguments;
  call["function"] = function;
  return DeltaChunk({{"tool_calls", J::array({call})}});
}

std::string Finish(std::string_view reason) {
  return Dump(Chunk(J::array({J{{"index", 0}, {"delta", J::object()}, {"finish_reason", reason}}})));
}

std::string Usage(int64_t prompt_tokens, int64_t completion_tokens, int64_t cached_tokens) {
  // Cached tokens are not added to the total: Usage(10, 5, 4) gives total_tokens 15 with
  // cached_tokens 4 in the details.
  J usage = {{"prompt_tokens", prompt_tokens},
             {"completion_tokens", completion_tokens},
             {"total_tokens", prompt_tokens + completion_tokens}};
  if (cached_tokens > 0) usage["prompt_tokens_details"] = {{"cached_tokens", cached_tokens}};
  J chunk = Chunk(J::array());
  chunk["usage"] = usage;
  return Dump(chunk);
}

std::string Error(std::string_view message, std::string_view type, std::string_view code) {
  J err = {{"message", message}, {"type", type}};
  // Parsing keeps the JSON type, so 429 becomes a number and a quoted word a string. Text that is
  // not valid JSON, such as a bare word, makes parse throw.
  if (!code.empty()) err["code"] = J::parse(code);
  return Dump(J{{"error", err}});
}

}  // namespace openai_events

}  // namespace pelmo::providers::testing
