/*
 * Turns one agent event into one server-sent event. FrameOf chooses by the event's type and builds
 * the data with Object, which writes members in the order they are added and does not sort them;
 * Wire then joins event name and data into the stream's text. No state is shared between calls, so
 * runs on different threads do not meet here.
 */
#include "pkg/httpapi/events.h"

#include <cstdint>
#include <string_view>

#include "pkg/agent/event.h"
#include "pkg/jsonkit/go_escape.h"

namespace pelmo::httpapi {

namespace {

using jsonkit::AppendGoString;

// A flat JSON object written member by member. Members must be added in
// alphabetical order: that is the order the wire promises.
class Object {
 public:
  // The reserve is a hint for the longest value, with 32 bytes on top for keys and punctuation.
  // Escapes may outgrow it, which costs a reallocation and nothing else.
  explicit Object(size_t reserve = 0) { out_.reserve(reserve + 32); }
  Object& Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendGoString(out_, value);
    return *this;
  }
  Object& Int(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  Object& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // The object; the writer is empty afterwards.
  std::string Done() {
    // With no member added, Key never wrote the opening brace, so both braces are due here.
    out_ += out_.empty() ? "{}" : "}";
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    // An empty out_ marks the first member. Int("a", 1) leaves {"a":1 and a following Str("b",
    // "x") makes it {"a":1,"b":"x" with the closing brace left to Done.
    out_ += out_.empty() ? '{' : ',';
    AppendGoString(out_, key);
    out_ += ':';
  }
  std::string out_;
};

// nest_level and sub_agent_kind sort between "name" and the members after it.
void AddNesting(Object& o, const agent::Event& ev) {
  // Returning here drops the kind as well: level 0 with kind "explore" adds nothing, level 2 adds
  // both members.
  if (ev.nest_level <= 0) return;
  o.Int("nest_level", ev.nest_level);
  if (!ev.sub_agent_kind.empty()) o.Str("sub_agent_kind", ev.sub_agent_kind);
}

Frame TextFrame(const char* event, std::string_view text) {
  return Frame{event, Object(text.size()).Str("text", text).Done()};
}

}  // namespace

// An empty result is not a failure: the server's Stream skips the event and goes on receiving.
std::optional<Frame> FrameOf(const agent::Event& ev, Display display) {
  using agent::EventType;
  switch (ev.type) {
    case EventType::kAssistantText:
      return TextFrame("text", ev.text);
    case EventType::kNotice:
      // Notices stand where the answer's text goes, as in every front end.
      return TextFrame("text", agent::NoticeText(ev.notice));
    case EventType::kThinking:
      if (!display.show_think) return std::nullopt;
      return TextFrame("thinking", ev.text);
    case EventType::kToolStart: {
      if (!display.show_tools) return std::nullopt;
      Object o(ev.tool_args.size());
      // The arguments go out as a JSON string of their raw text, not as a nested object, so even
      // malformed arguments leave the frame valid.
      o.Str("args", ev.tool_args).Str("id", ev.tool_id).Str("name", ev.tool_name);
      AddNesting(o, ev);
      return Frame{"tool_start", o.Done()};
    }
    case EventType::kToolResult: {
      if (!display.show_tools) return std::nullopt;
      Object o(ev.tool_text.size());
      o.Str("id", ev.tool_id).Bool("is_error", ev.tool_error).Str("name", ev.tool_name);
      AddNesting(o, ev);
      // Added after the nesting because "text" sorts behind "nest_level" and "sub_agent_kind".
      o.Str("text", ev.tool_text);
      return Frame{"tool_result", o.Done()};
    }
    case EventType::kUsage: {
      if (!ev.usage) return std::nullopt;
      const llm::Usage& u = *ev.usage;
      return Frame{"usage", Object()
                                .Int("cache_read", u.cache_read_input)
                                .Int("cache_write", u.cache_write_input)
                                .Int("input_tokens", u.input_tokens)
                                .Int("output_tokens", u.output_tokens)
                                .Int("thinking_tokens", u.thinking_tokens)
                                .Done()};
    }
    case EventType::kState:
      return Frame{"state", Object().Str("state", ev.state).Done()};
    case EventType::kError:
      // Without an error the message is empty, but the frame is still made. Stream dereferences
      // the frame of an error event unchecked, so this case must not return nullopt.
      return Frame{"error", Object().Str("message", ev.err ? ev.err->Text() : std::string()).Done()};
    case EventType::kTurnDone:
      return Frame{"done", Object().Str("finish_reason", agent::FinishReasonName(ev.finish_reason)).Done()};
  }
  // Reached only by a type with no case above; such an event is not sent.
  return std::nullopt;
}

std::string Wire(const Frame& frame) {
  std::string out;
  // 16 is the exact length of the fixed text: 7 for "event: ", 7 for the line break and "data: ",
  // 2 for the closing line breaks.
  out.reserve(frame.event.size() + frame.data.size() + 16);
  // A raw line break inside data would end the field early. There is none, as AppendGoString
  // escapes those in keys and values and Object adds none of its own.
  out.append("event: ").append(frame.event).append("\ndata: ").append(frame.data).append("\n\n");
  return out;
}

}  // namespace pelmo::httpapi
