// What a run's agent events become on the wire: one server-sent event each,
// named after the event, whose data is a JSON object with its members in
// alphabetical order and "<", ">", "&" (and U+2028, U+2029) written as
// \u escapes, so the stream is safe wherever a client pastes it.
#pragma once

#include <optional>
#include <string>

namespace pelmo::agent {
struct Event;
}

namespace pelmo::httpapi {

struct Frame {
  std::string event;  // "text", "tool_start", "done", ...
  std::string data;   // compact JSON object
};

// What the run's agent shows.
struct Display {
  bool show_tools = true;
  bool show_think = true;
};

// The frame of an agent event; none for an event this run does not show
// (tool calls with show_tools off, thinking with show_think off, a usage
// event without usage).
//   assistant_text, notice  -> "text"       {text}
//   thinking                -> "thinking"   {text}
//   tool_start              -> "tool_start" {args, id, name[, nest_level[, sub_agent_kind]]}
//   tool_result             -> "tool_result"{id, is_error, name, text[, nest_level[, sub_agent_kind]]}
//   usage                   -> "usage"      {cache_read, cache_write, input_tokens, output_tokens, thinking_tokens}
//   state                   -> "state"      {state}
//   error                   -> "error"      {message}
//   turn_done               -> "done"       {finish_reason}
// nest_level is present only above 0, sub_agent_kind only with it and
// non-empty.
std::optional<Frame> FrameOf(const agent::Event& ev, Display display);

// "event: <event>\ndata: <data>\n\n": one frame as it goes over the wire.
std::string Wire(const Frame& frame);

}  // namespace pelmo::httpapi
