// The records a turn hands its caller: Input (what the user said) and the
// Events of the turn's channel. Every front end, the sub-agent runner and
// leader mode read these and nothing else of the agent's internals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/agent/notice.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/llm/types.h"

namespace pelmo::agent {

// The user input of one turn.
struct Input {
  std::string text;
};

enum class EventType {
  kAssistantText,  // a piece of the model's answer
  kNotice,         // a notice or diagnostic of the agent: a code and its arguments
  kThinking,       // a piece of the model's reasoning
  kToolStart,      // a tool call is about to run
  kToolResult,     // a tool call finished
  kUsage,          // token usage of one model request
  kState,          // the run state after a transition
  kError,          // the turn failed
  kTurnDone,       // the turn has ended
};

// "assistant_text", "notice", "thinking", "tool_start", "tool_result",
// "usage", "state", "error", "turn_done".
std::string_view EventTypeName(EventType type);

// Why a turn ended: the last reply's own reason, or one the turn sets.
enum class FinishReason {
  kNone,       // the stream gave no reason
  kStop,
  kLength,
  kToolCalls,
  kError,      // the turn failed
  kCanceled,   // the turn's context was cancelled or ran out of time
  kLoopLimit,  // the step limit or the repeat detector ended it
};

// "", "stop", "length", "tool_calls", "error", "canceled", "loop_limit".
std::string_view FinishReasonName(FinishReason reason);
FinishReason FromReply(llm::FinishReason reason);

// One record of a turn's channel. Fields not used by a type stay empty.
struct Event {
  EventType type = EventType::kAssistantText;
  std::string text;       // assistant_text, thinking
  Notice notice;          // notice: shown where assistant text goes, as NoticeText(notice)
  std::string tool_id;    // tool_start, tool_result
  std::string tool_name;  // tool_start, tool_result
  std::string tool_args;  // tool_start, tool_result: the raw JSON input
  std::string tool_text;  // tool_result: the result's text, cut for display
  bool tool_error = false;            // tool_result
  std::optional<llm::Usage> usage;    // usage
  std::string state;                  // state: the run state after the transition
  std::optional<errs::Error> err;     // error
  FinishReason finish_reason = FinishReason::kNone;  // turn_done
  int nest_level = 0;                 // 0 for the agent's own events
  std::string sub_agent_kind;         // set on events forwarded from a sub-agent
};

// The receiving end a turn hands its caller. The channel is closed after the
// turn's last event; closing, not turn_done, is the end of the turn.
using EventChannel = std::shared_ptr<kit::Channel<Event>>;

}  // namespace pelmo::agent
