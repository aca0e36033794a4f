// Decoding the Messages event stream.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/wire.h"

namespace pelmo::providers::anthropic {

namespace {

using J = nlohmann::json;

// The text under key, or "" when missing or not text.
std::string_view Text(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The object under key, or nullptr.
const J* Object(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A count: 0 when missing or not a number, a fraction cut to its whole part.
int64_t Count(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

llm::Usage ParseUsage(const J& u) {
  llm::Usage out;
  out.input_tokens = Count(u, "input_tokens");
  out.output_tokens = Count(u, "output_tokens");
  out.cache_read_input = Count(u, "cache_read_input_tokens");
  out.cache_write_input = Count(u, "cache_creation_input_tokens");
  return out;
}

llm::StreamEvent Event(llm::StreamEventType type) {
  llm::StreamEvent ev;
  ev.type = type;
  return ev;
}

errs::Status EmitUsage(const J& u, const common::Emit& emit) {
  llm::StreamEvent ev = Event(llm::StreamEventType::kUsage);
  ev.usage = ParseUsage(u);
  return emit(std::move(ev));
}

}  // namespace

llm::FinishReason MapFinish(std::string_view stop_reason) {
  if (stop_reason == "tool_use") return llm::FinishReason::kToolCalls;
  if (stop_reason == "max_tokens") return llm::FinishReason::kLength;
  return llm::FinishReason::kStop;
}

errs::Status StreamDecoder::End() const {
  if (ended_) return {};
  return errs::Fail(
      errs::Error::New(errs::Kind::kNetwork, kStreamOp, "stream ended without message_stop (reply cut short)"));
}

errs::Status StreamDecoder::Handle(std::string_view data, const common::Emit& emit) {
  auto parsed = common::ParseEventData(kStreamOp, data);
  if (!parsed) return errs::Fail(std::move(parsed.error()));
  const J& j = *parsed;
  if (!j.is_object()) return {};
  const std::string_view type = Text(j, "type");

  if (type == "content_block_delta") {
    const J* delta = Object(j, "delta");
    if (delta == nullptr) return {};
    const std::string_view dtype = Text(*delta, "type");
    if (dtype == "text_delta") {
      const std::string_view text = Text(*delta, "text");
      if (text.empty()) return {};
      llm::StreamEvent ev = Event(llm::StreamEventType::kTextDelta);
      ev.text = text;
      return emit(std::move(ev));
    }
    if (dtype == "thinking_delta") {
      const std::string_view text = Text(*delta, "thinking");
      if (text.empty()) return {};
      llm::StreamEvent ev = Event(llm::StreamEventType::kThinkingDelta);
      ev.text = text;
      return emit(std::move(ev));
    }
    if (dtype == "signature_delta") {
      // Reasoning sent back without its signature is refused, so the
      // signature is delivered for the consumer to keep with the reasoning.
      const std::string_view signature = Text(*delta, "signature");
      if (signature.empty()) return {};
      llm::StreamEvent ev = Event(llm::StreamEventType::kThinkingSignature);
      ev.signature = signature;
      return emit(std::move(ev));
    }
    if (dtype == "input_json_delta") {
      const std::string_view piece = Text(*delta, "partial_json");
      if (piece.empty()) return {};
      llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallDelta);
      ev.tool_call_id = tool_id_;
      ev.tool_call_delta = piece;
      return emit(std::move(ev));
    }
    return {};
  }
  if (type == "message_start") {
    const J* message = Object(j, "message");
    if (message == nullptr) return {};
    if (const J* usage = Object(*message, "usage")) return EmitUsage(*usage, emit);
    return {};
  }
  if (type == "content_block_start") {
    const J* block = Object(j, "content_block");
    if (block == nullptr || Text(*block, "type") != "tool_use") return {};
    tool_id_ = Text(*block, "id");
    tool_name_ = Text(*block, "name");
    llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallStart);
    ev.tool_call_id = tool_id_;
    ev.tool_call_name = tool_name_;
    return emit(std::move(ev));
  }
  if (type == "content_block_stop") {
    if (tool_id_.empty() && tool_name_.empty()) return {};
    llm::StreamEvent ev = Event(llm::StreamEventType::kToolCallEnd);
    ev.tool_call_id = std::move(tool_id_);
    tool_id_.clear();
    tool_name_.clear();
    return emit(std::move(ev));
  }
  if (type == "message_delta") {
    if (const J* delta = Object(j, "delta")) {
      const std::string_view reason = Text(*delta, "stop_reason");
      if (!reason.empty()) {
        llm::StreamEvent ev = Event(llm::StreamEventType::kFinish);
        ev.finish_reason = MapFinish(reason);
        if (auto st = emit(std::move(ev)); !st) return st;
      }
    }
    if (const J* usage = Object(j, "usage")) return EmitUsage(*usage, emit);
    return {};
  }
  if (type == "message_stop") {
    ended_ = true;
    return {};
  }
  if (type == "error") {
    const J* error = Object(j, "error");
    if (error == nullptr) return {};
    ended_ = true;
    llm::StreamEvent ev = Event(llm::StreamEventType::kError);
    ev.err = errs::Error::New(errs::Kind::kProtocol, kStreamOp,
                              common::Redact(std::string(Text(*error, "message")), secrets_));
    return emit(std::move(ev));
  }
  return {};
}

}  // namespace pelmo::providers::anthropic
