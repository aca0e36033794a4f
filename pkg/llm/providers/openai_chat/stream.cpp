// Decoding the chat-completions chunk stream.
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/textutil/quote.h"

namespace pelmo::providers::openai_chat {

namespace {

using J = nlohmann::json;

// ---- The chunk shape ----------------------------------------------------
// Read the way a strict typed decoder reads it: every part may be missing or
// null, and a value of another type than expected makes the whole chunk
// unusable (the Read functions then return false).

struct ToolCallDelta {
  // The default matters: a delta without an index counts as belonging to call 0. Empty strings
  // stand for missing parts.
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// Thinking text can arrive under either of two keys, reasoning_content or reasoning; both are kept
// and Handle emits both as thinking.
struct Choice {
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<ToolCallDelta> tool_calls;
  std::string finish_reason;
};

// Zero stands for a missing count as well as a real zero, and MapUsage relies on that when it
// falls back from one field to the next.
struct ChunkUsage {
  int64_t prompt_tokens = 0, completion_tokens = 0, input_tokens = 0, output_tokens = 0;
  int64_t prompt_details_cached = 0, input_details_cached = 0;
  int64_t prompt_cache_hit_tokens = 0, prompt_cache_miss_tokens = 0, cached_tokens = 0;
  int64_t cache_read_input_tokens = 0, cache_creation_input_tokens = 0;
};

struct ChunkError {
  std::string message;
  std::string type;
  // The parsed value must outlive this pointer. Handle keeps it as a local until the error text
  // has been formatted.
  const J* code = nullptr;  // into the parsed chunk
};

struct Chunk {
  std::vector<Choice> choices;
  std::optional<ChunkUsage> usage;
  std::optional<ChunkError> error;
};

// The value under key; nullptr when missing or null.
const J* Field(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null value leaves out as it was and still counts as success, so callers set their
// defaults first. False is returned only for a value of another type.
bool ReadString(const J& j, const char* key, std::string& out) {
  const J* v = Field(j, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool ReadInt(const J& j, const char* key, int64_t& out) {
  const J* v = Field(j, key);
  if (v == nullptr) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // A float is a wrong type here, even one with a whole value such as 3.0.
  return false;
}

// The object under key: true with *out set, true with *out null when
// missing or null, false for any other value.
bool ReadObject(const J& j, const char* key, const J** out) {
  *out = Field(j, key);
  return *out == nullptr || (*out)->is_object();
}

// A null entry counts as read and keeps its defaults, index 0 included.
bool ReadToolCall(const J& j, ToolCallDelta& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  const J* function = nullptr;
  if (!ReadInt(j, "index", out.index) || !ReadString(j, "id", out.id) || !ReadObject(j, "function", &function)) {
    return false;
  }
  return function == nullptr || (ReadString(*function, "name", out.name) && ReadString(*function, "arguments", out.arguments));
}

bool ReadChoice(const J& j, Choice& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // The finish reason sits beside delta, not in it, and is read first because a choice without a
  // delta returns early below.
  if (!ReadString(j, "finish_reason", out.finish_reason)) return false;
  const J* delta = nullptr;
  if (!ReadObject(j, "delta", &delta)) return false;
  if (delta == nullptr) return true;
  if (!ReadString(*delta, "content", out.content) || !ReadString(*delta, "reasoning_content", out.reasoning_content) ||
      !ReadString(*delta, "reasoning", out.reasoning)) {
    return false;
  }
  const J* calls = Field(*delta, "tool_calls");
  if (calls == nullptr) return true;
  if (!calls->is_array()) return false;
  // Entries are created with their defaults up front and filled in place, so they keep the order
  // of the array.
  out.tool_calls.resize(calls->size());
  for (size_t i = 0; i < calls->size(); ++i) {
    if (!ReadToolCall((*calls)[i], out.tool_calls[i])) return false;
  }
  return true;
}

// The count lies one level down: {"prompt_tokens_details":{"cached_tokens":5}} gives 5 for that
// key. Missing details leave the count at 0.
bool ReadCached(const J& u, const char* key, int64_t& out) {
  const J* details = nullptr;
  if (!ReadObject(u, key, &details)) return false;
  return details == nullptr || ReadInt(*details, "cached_tokens", out);
}

bool ReadUsage(const J& u, ChunkUsage& out) {
  return ReadInt(u, "prompt_tokens", out.prompt_tokens) && ReadInt(u, "completion_tokens", out.completion_tokens) &&
         ReadInt(u, "input_tokens", out.input_tokens) && ReadInt(u, "output_tokens", out.output_tokens) &&
         ReadCached(u, "prompt_tokens_details", out.prompt_details_cached) &&
         ReadCached(u, "input_tokens_details", out.input_details_cached) &&
         ReadInt(u, "prompt_cache_hit_tokens", out.prompt_cache_hit_tokens) &&
         ReadInt(u, "prompt_cache_miss_tokens", out.prompt_cache_miss_tokens) &&
         ReadInt(u, "cached_tokens", out.cached_tokens) &&
         ReadInt(u, "cache_read_input_tokens", out.cache_read_input_tokens) &&
         ReadInt(u, "cache_creation_input_tokens", out.cache_creation_input_tokens);
}

// On false, out may be partly filled, so it must be thrown away, as Handle does.
bool ReadChunk(const J& j, Chunk& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (const J* choices = Field(j, "choices")) {
    if (!choices->is_array()) return false;
    out.choices.resize(choices->size());
    for (size_t i = 0; i < choices->size(); ++i) {
      if (!ReadChoice((*choices)[i], out.choices[i])) return false;
    }
  }
  const J* usage = nullptr;
  if (!ReadObject(j, "usage", &usage)) return false;
  // An empty usage object still creates the optional, so Handle sends a usage event with zeros for
  // it, while a missing or null one sends none.
  if (usage != nullptr && !ReadUsage(*usage, out.usage.emplace())) return false;
  const J* error = nullptr;
  if (!ReadObject(j, "error", &error)) return false;
  if (error != nullptr) {
    ChunkError& e = out.error.emplace();
    if (!ReadString(*error, "message", e.message) || !ReadString(*error, "type", e.type)) return false;
    // The code is kept as found, whatever its type, because it is only printed; its type can't
    // make the chunk unusable.
    e.code = Field(*error, "code");
  }
  return true;
}

// A JSON value in its plain printed form: texts bare, numbers as numbers.
std::string Plain(const J* v) {
  if (v == nullptr) return "none";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) return fmt::format("{}", v->get<double>());
  // Values nested deeper than 32 levels are replaced by a fixed text, which keeps the error
  // message bounded in depth.
  if (common::Depth(*v, 32) > 32) return "(nested value)";
  return common::Dump(*v);
}

llm::Usage MapUsage(const ChunkUsage& u) {
  const int64_t input = u.prompt_tokens != 0 ? u.prompt_tokens : u.input_tokens;
  const int64_t output = u.completion_tokens != 0 ? u.completion_tokens : u.output_tokens;
  int64_t cached = u.prompt_details_cached;
  if (cached == 0) cached = u.input_details_cached;
  if (cached == 0 && u.prompt_cache_hit_tokens > 0) cached = u.prompt_cache_hit_tokens;
  if (cached == 0 && u.cached_tokens > 0) cached = u.cached_tokens;
  const int64_t cr = u.cache_read_input_tokens;
  llm::Usage out;
  out.input_tokens = cr > 0 ? input + cr : input;
  out.output_tokens = output;
  out.cache_read_input = cr > 0 ? cr : cached;
  out.cache_write_input = u.cache_creation_input_tokens;
  return out;
}

llm::StreamEvent Event(llm::StreamEventType type) {
  llm::StreamEvent ev;
  ev.type = type;
  return ev;
}

// Sends nothing for an empty text, so a chunk without that part causes no event. The text is moved
// out and must not be used afterwards.
errs::Status EmitText(llm::StreamEventType type, std::string& text, const common::Emit& emit) {
  if (text.empty()) return {};
  llm::StreamEvent ev = Event(type);
  ev.text = std::move(text);
  return emit(std::move(ev));
}

}  // namespace

// The match is exact, and any other reason, content_filter for example, becomes kError. Handle
// then sends an error event before the finish.
llm::FinishReason MapFinish(std::string_view reason) {
  if (reason == "stop") return llm::FinishReason::kStop;
  if (reason == "length") return llm::FinishReason::kLength;
  if (reason == "tool_calls" || reason == "function_call") return llm::FinishReason::kToolCalls;
  return llm::FinishReason::kError;
}

// Call this when the input is used up. The stream counts as complete after [DONE], a finish_reason
// or a reported upstream error; without one of them the reply was cut short.
errs::Status StreamDecoder::End() const {
  if (ended_) return {};
  return errs::Fail(errs::Error::New(errs::Kind::kNetwork, kStreamOp,
                                     "stream ended without a finish_reason or [DONE] (reply cut short)"));
}

// Takes the data of one event and emits what it holds. Between calls, ended_ records that the
// reply was completed and calls_ maps each tool call's index to its id, so events must be passed
// in the order they arrive. A failed emit stops the work at once and its status is returned.
errs::Status StreamDecoder::Handle(std::string_view data, const common::Emit& emit) {
  if (data == "[DONE]") {
    ended_ = true;
    return {};
  }
  auto parsed = common::ParseEventData(kStreamOp, data);
  if (!parsed) return errs::Fail(std::move(parsed.error()));
  Chunk chunk;
  // A chunk with an unexpected shape is skipped without an error and the stream goes on, whereas a
  // failed parse above ends in an error.
  if (!ReadChunk(*parsed, chunk)) return {};

  // An error object without a message does not count as an error, and the rest of the chunk is
  // handled as usual.
  if (chunk.error && !chunk.error->message.empty()) {
    // Marking the end here keeps End from reporting a cut-off reply on top of this error.
    ended_ = true;
    const ChunkError& e = *chunk.error;
    llm::StreamEvent ev = Event(llm::StreamEventType::kError);
    ev.err = errs::Error::New(
        errs::Kind::kProtocol, kStreamOp,
        common::Redact(fmt::format("upstream error: {} (type={} code={})", e.message, e.type, Plain(e.code)), secrets_));
    return emit(std::move(ev));
  }

  for (Choice& choice : chunk.choices) {
    if (auto st = EmitText(llm::StreamEventType::kThinkingDelta, choice.reasoning_content, emit); !st) return st;
    if (auto st = EmitText(llm::StreamEventType::kThinkingDelta, choice.reasoning, emit); !st) return st;
    if (auto st = EmitText(llm::StreamEventType::kTextDelta, choice.content, emit); !st) return st;
    for (ToolCallDelta& call : choice.tool_calls) {
      // Usually only the first delta of a call brings the id, so it is stored under the index and
      // later values are ignored. After index 0 with id call_1, a delta with index 0 and only
      // arguments is sent on as part of call_1.
      auto [it, fresh] = calls_.try_emplace(call.index, call.id);
      if (fresh) {
        llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallStart);
        ev.tool_call_id = it->second;
        ev.tool_call_name = std::move(call.name);
        if (auto st = emit(std::move(ev)); !st) return st;
      }
      // The first delta may carry arguments too; they follow its start event, so the receiver
      // knows the call before its first piece.
      if (!call.arguments.empty()) {
        llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallDelta);
        ev.tool_call_id = it->second;
        ev.tool_call_delta = std::move(call.arguments);
        if (auto st = emit(std::move(ev)); !st) return st;
      }
    }
    if (choice.finish_reason.empty()) continue;
    ended_ = true;
    // Nothing in the stream marks the end of a single call, so the calls seen so far are closed
    // here, before the finish event.
    for (const auto& [index, id] : calls_) {
      llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallEnd);
      ev.tool_call_id = id;
      if (auto st = emit(std::move(ev)); !st) return st;
    }
    const llm::FinishReason mapped = MapFinish(choice.finish_reason);
    if (mapped == llm::FinishReason::kError) {
      llm::StreamEvent ev = Event(llm::StreamEventType::kError);
      ev.err = errs::Error::New(
          errs::Kind::kProtocol, kStreamOp,
          fmt::format("upstream finish_reason={} (vendor-specific abnormal stop)", textutil::Quote(choice.finish_reason)));
      if (auto st = emit(std::move(ev)); !st) return st;
    }
    // The finish event is sent for an abnormal stop as well, right after the error event, with
    // kError as its reason.
    llm::StreamEvent ev = Event(llm::StreamEventType::kFinish);
    ev.finish_reason = mapped;
    if (auto st = emit(std::move(ev)); !st) return st;
  }

  // This stands outside the choices loop because the usage asked for with include_usage comes in a
  // last chunk whose choices array is empty. A usage event can therefore follow the finish event,
  // and reading should not stop at the finish.
  if (chunk.usage) {
    llm::StreamEvent ev = Event(llm::StreamEventType::kUsage);
    ev.usage = MapUsage(*chunk.usage);
    return emit(std::move(ev));
  }
  return {};
}

}  // namespace pelmo::providers::openai_chat
