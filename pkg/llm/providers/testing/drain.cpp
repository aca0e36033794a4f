#include "pkg/llm/providers/testing/drain.h"

#include <fmt/format.h>

namespace pelmo::providers::testing {

std::string Describe(const llm::StreamEvent& ev) {
  if (ev.type == llm::kEventTextDelta) return "text:" + ev.text;
  if (ev.type == llm::kEventThinkingDelta) return "thinking:" + ev.text;
  if (ev.type == llm::kEventThinkingSignature) return "signature:" + ev.signature;
  if (ev.type == llm::kEventToolCallStart) return "start:" + ev.tool_call_id + "/" + ev.tool_call_name;
  if (ev.type == llm::kEventToolCallDelta) return "delta:" + ev.tool_call_id + ":" + ev.tool_call_delta;
  if (ev.type == llm::kEventToolCallEnd) return "end:" + ev.tool_call_id;
  if (ev.type == llm::kEventUsage) {
    if (!ev.usage) return "usage:none";
    return fmt::format("usage:{}/{}/{}/{}", ev.usage->input_tokens, ev.usage->output_tokens,
                       ev.usage->cache_read_input, ev.usage->cache_write_input);
  }
  if (ev.type == llm::kEventFinish) return "finish:" + ev.finish_reason;
  if (ev.type == llm::kEventError) {
    if (!ev.err) return "error:none";
    return fmt::format("error:{}:{}", errs::KindName(errs::KindOf(*ev.err)), ev.err->Text());
  }
  return "other:" + ev.type;
}

Drained Drain(const llm::EventStream& stream, std::chrono::milliseconds guard) {
  Drained out;
  const auto deadline = kit::Clock::now() + guard;
  for (;;) {
    auto left = deadline - kit::Clock::now();
    if (left <= kit::Clock::duration::zero()) return out;
    auto r = stream->RecvFor(left);
    if (r.ok()) {
      out.events.push_back(std::move(*r.value));
      continue;
    }
    out.closed = r.status == kit::RecvStatus::kClosed;
    return out;
  }
}

std::vector<std::string> DrainDescribed(const llm::EventStream& stream, std::chrono::milliseconds guard) {
  Drained d = Drain(stream, guard);
  std::vector<std::string> out;
  for (const auto& ev : d.events) out.push_back(Describe(ev));
  if (!d.closed) out.push_back("<not closed>");
  return out;
}

}  // namespace pelmo::providers::testing
