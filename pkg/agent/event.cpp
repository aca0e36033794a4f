/*
 * Turns the enums of a turn's events into fixed words and maps a model reply's finish reason onto
 * the turn's own. FromReply is the single mapping between the two enums, and FinishReasonName
 * searches it backwards to find the word.
 */
#include "pkg/agent/event.h"

namespace pelmo::agent {

std::string_view EventTypeName(EventType type) {
  // There is no default label, so compilers that check enum switches can point out a new type
  // lacking a word.
  switch (type) {
    case EventType::kAssistantText:
      return "assistant_text";
    case EventType::kNotice:
      return "notice";
    case EventType::kThinking:
      return "thinking";
    case EventType::kToolStart:
      return "tool_start";
    case EventType::kToolResult:
      return "tool_result";
    case EventType::kUsage:
      return "usage";
    case EventType::kState:
      return "state";
    case EventType::kError:
      return "error";
    case EventType::kTurnDone:
      return "turn_done";
  }
  return "unknown";
}

std::string_view FinishReasonName(FinishReason reason) {
  switch (reason) {
    case FinishReason::kCanceled:
      return "canceled";
    case FinishReason::kLoopLimit:
      return "loop_limit";
    default:
      break;
  }
  // A reason the reply gave keeps the reply's word.
  for (llm::FinishReason r : {llm::FinishReason::kNone, llm::FinishReason::kStop, llm::FinishReason::kLength,
                              llm::FinishReason::kToolCalls, llm::FinishReason::kError}) {
    // A new reply reason must join both this list and the switch in FromReply, or it gets no word
    // of its own.
    if (FromReply(r) == reason) return llm::FinishReasonName(r);
  }
  return "";
}

FinishReason FromReply(llm::FinishReason reason) {
  switch (reason) {
    case llm::FinishReason::kNone:
      return FinishReason::kNone;
    case llm::FinishReason::kStop:
      return FinishReason::kStop;
    case llm::FinishReason::kLength:
      return FinishReason::kLength;
    case llm::FinishReason::kToolCalls:
      return FinishReason::kToolCalls;
    case llm::FinishReason::kError:
      return FinishReason::kError;
  }
  // Reached only by a value outside the listed reasons, which then counts as no reason.
  return FinishReason::kNone;
}

}  // namespace pelmo::agent
