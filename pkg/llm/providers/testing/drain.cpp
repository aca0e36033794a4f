/*
 * Turns reply events into short strings that tests can compare as lists. Live streams go through
 * Drain, which collects events until the channel closes or the guard time is up, and are then
 * described; recorded bytes go through the decoder and are described as they are emitted. Both
 * paths share Describe, so they yield the same notation.
 */
#include "pkg/llm/providers/testing/drain.h"

#include <fmt/format.h>

namespace pelmo::providers::testing {

std::string Describe(const llm::StreamEvent& ev) {
  switch (ev.type) {
    case llm::StreamEventType::kTextDelta:
      return "text:" + ev.text;
    case llm::StreamEventType::kThinkingDelta:
      return "thinking:" + ev.text;
    case llm::StreamEventType::kThinkingSignature:
      return "signature:" + ev.signature;
    case llm::StreamEventType::kToolCallStart:
      return "start:" + ev.tool_call_id + "/" + ev.tool_call_name;
    case llm::StreamEventType::kToolCallDelta:
      return "delta:" + ev.tool_call_id + ":" + ev.tool_call_delta;
    case llm::StreamEventType::kToolCallEnd:
      return "end:" + ev.tool_call_id;
    case llm::StreamEventType::kUsage:
      // A usage event without its payload gets its own text instead of dereferencing an empty
      // value.
      if (!ev.usage) return "usage:none";
      return fmt::format("usage:{}/{}/{}/{}", ev.usage->input_tokens, ev.usage->output_tokens,
                         ev.usage->cache_read_input, ev.usage->cache_write_input);
    case llm::StreamEventType::kFinish:
      return fmt::format("finish:{}", llm::FinishReasonName(ev.finish_reason));
    case llm::StreamEventType::kError:
      if (!ev.err) return "error:none";
      return fmt::format("error:{}:{}", errs::KindName(errs::KindOf(*ev.err)), ev.err->Text());
  }
  // Reached by event types that have no case above.
  return "other";
}

Drained Drain(llm::Stream& stream, std::chrono::milliseconds guard) {
  Drained out;
  // Fixed once for the whole drain, so a steady trickle of events cannot extend the wait.
  const auto deadline = kit::Clock::now() + guard;
  for (;;) {
    auto left = deadline - kit::Clock::now();
    if (left <= kit::Clock::duration::zero()) return out;
    auto r = stream.RecvFor(kit::Context::Background(), left);
    if (r.ok()) {
      out.events.push_back(std::move(*r.value));
      continue;
    }
    // A receive that ends for another reason, such as a timeout, keeps the events gathered so far
    // and leaves closed false.
    out.closed = r.status == kit::RecvStatus::kClosed;
    return out;
  }
}

std::vector<std::string> DrainDescribed(llm::Stream& stream, std::chrono::milliseconds guard) {
  Drained d = Drain(stream, guard);
  std::vector<std::string> out;
  for (const auto& ev : d.events) out.push_back(Describe(ev));
  if (!d.closed) out.push_back("<not closed>");
  return out;
}

std::vector<std::string> DescribeRecorded(std::string_view stream, const common::DataFunc& decode) {
  std::vector<std::string> out;
  auto st = common::DecodeRecorded(stream, decode, [&](llm::StreamEvent e) {
    out.push_back(Describe(e));
    // An ok status tells the decoder to carry on with the next event.
    return errs::Status{};
  });
  if (!st) out.push_back("stopped:" + st.error().Text());
  return out;
}

}  // namespace pelmo::providers::testing
