#include "pkg/httpapi/events.h"

#include <nlohmann/json.hpp>

#include "pkg/agent/event.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"

namespace pelmo::httpapi {

namespace {

// nlohmann::json keeps object members in a sorted map: the alphabetical
// order the wire promises.
using json = nlohmann::json;

Frame Make(const char* event, const json& data) {
  return Frame{event, jsonkit::GoHTMLEscape(jsonkit::Dump(data))};
}

void AddNesting(json& data, const agent::Event& ev) {
  if (ev.nest_level <= 0) return;
  data["nest_level"] = ev.nest_level;
  if (!ev.sub_agent_kind.empty()) data["sub_agent_kind"] = ev.sub_agent_kind;
}

}  // namespace

std::optional<Frame> FrameOf(const agent::Event& ev, Display display) {
  using agent::EventType;
  switch (ev.type) {
    case EventType::kAssistantText:
      return Make("text", json{{"text", ev.text}});
    case EventType::kNotice:
      // Notices stand where the answer's text goes, as in every front end.
      return Make("text", json{{"text", agent::NoticeText(ev.notice)}});
    case EventType::kThinking:
      if (!display.show_think) return std::nullopt;
      return Make("thinking", json{{"text", ev.text}});
    case EventType::kToolStart: {
      if (!display.show_tools) return std::nullopt;
      json data{{"id", ev.tool_id}, {"name", ev.tool_name}, {"args", ev.tool_args}};
      AddNesting(data, ev);
      return Make("tool_start", data);
    }
    case EventType::kToolResult: {
      if (!display.show_tools) return std::nullopt;
      json data{{"id", ev.tool_id}, {"name", ev.tool_name}, {"text", ev.tool_text}, {"is_error", ev.tool_error}};
      AddNesting(data, ev);
      return Make("tool_result", data);
    }
    case EventType::kUsage: {
      if (!ev.usage) return std::nullopt;
      const llm::Usage& u = *ev.usage;
      return Make("usage", json{{"input_tokens", u.input_tokens},
                                {"output_tokens", u.output_tokens},
                                {"cache_read", u.cache_read_input},
                                {"cache_write", u.cache_write_input},
                                {"thinking_tokens", u.thinking_tokens}});
    }
    case EventType::kState:
      return Make("state", json{{"state", ev.state}});
    case EventType::kError:
      return Make("error", json{{"message", ev.err ? ev.err->Text() : std::string()}});
    case EventType::kTurnDone:
      return Make("done", json{{"finish_reason", std::string(agent::FinishReasonName(ev.finish_reason))}});
  }
  return std::nullopt;
}

std::string Wire(const Frame& frame) {
  std::string out;
  out.reserve(frame.event.size() + frame.data.size() + 16);
  out.append("event: ").append(frame.event).append("\ndata: ").append(frame.data).append("\n\n");
  return out;
}

}  // namespace pelmo::httpapi
