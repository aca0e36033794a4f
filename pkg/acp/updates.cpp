// The session/update vocabulary: the records of each update kind and the
// server's senders.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/wire.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/event.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/jsonrpc/message.h"
#include "pkg/slash/table.h"

namespace pelmo::acp {

using json = nlohmann::json;

// A level of 0 or below returns the bare name. Deeper calls get one arrow per level and the
// sub-agent kind in brackets, with "sub" for an empty kind: level 2, "grep" and "" give "↳↳ grep
// [sub]".
std::string DecorateToolTitle(const std::string& tool_name, int level, const std::string& kind) {
  if (level <= 0) return tool_name;
  std::string out;
  for (int i = 0; i < level; ++i) out += "↳";
  return fmt::format("{} {} [{}]", out, tool_name, kind.empty() ? "sub" : kind);
}

// The leading newline starts the tag on a fresh line and the trailing space lets the thought text
// follow directly. Level 0 or below yields an empty string, so prefixing it changes nothing.
std::string SubAgentThinkTag(int level, const std::string& kind) {
  if (level <= 0) return {};
  std::string out = "\n";
  for (int i = 0; i < level; ++i) out += "↳";
  return fmt::format("{} [{} 思考] ", out, kind.empty() ? "sub" : kind);
}

// A null registry is allowed and yields "other". The switch has no default, so kOther and a value
// outside the listed cases both reach the final return.
std::string ToolKindFor(const tools::Registry* tools, const std::string& tool_name) {
  if (tools == nullptr) return "other";
  switch (tools->FactsOf(tool_name).kind) {
    case tools::ToolKind::kRead: return "read";
    case tools::ToolKind::kEdit: return "edit";
    case tools::ToolKind::kDelete: return "delete";
    case tools::ToolKind::kSearch: return "search";
    case tools::ToolKind::kExecute: return "execute";
    case tools::ToolKind::kFetch: return "fetch";
    case tools::ToolKind::kThink: return "think";
    case tools::ToolKind::kSwitchMode: return "switch_mode";
    case tools::ToolKind::kOther: break;
  }
  return "other";
}

std::string ToolKindIn(Core& core, const std::string& session_id, const std::string& tool_name) {
  auto s = core.FindSession(session_id);
  if (!s) return "other";
  // The registry pointer is taken through this local snapshot and used only while the snapshot is
  // in scope. A runtime without an agent passes null, which ToolKindFor turns into "other".
  const Runtime rt = s->RuntimeSnapshot();
  return ToolKindFor(rt.agent ? &rt.agent->ToolRegistry() : nullptr, tool_name);
}

// Blank input becomes {}, and valid JSON keeps its own type, so "[1]" stays an array. Text that
// does not parse, such as "{oops", becomes a JSON string.
json RawInputValue(const std::string& raw) {
  size_t b = raw.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return json::object();
  json v = jsonkit::ParseOrDiscarded<json>(raw);
  // Arguments that are not JSON (a model that wrote broken JSON) are still
  // shown, as the text they are.
  if (v.is_discarded()) return json(raw);
  return v;
}

json ToolCallUpdate(const std::string& id, const std::string& title, const std::string& kind,
                    const std::string& raw_input, const std::string& status) {
  return wire::ToolCall(id, title, kind, status, RawInputValue(raw_input));
}

json ToolResultUpdate(const std::string& id, const std::string& title, const std::string& kind,
                      const std::string& raw_input, bool failed, const std::string& result_text) {
  // The flag only picks the status word; the result text is sent for failed calls too.
  return wire::ToolCallDone(id, title, kind, failed ? "failed" : "completed", RawInputValue(raw_input), result_text);
}

// Several spellings fold into one protocol word, for example "length" into "max_tokens". An empty
// or unlisted reason ends as "end_turn".
std::string ProtocolStopReason(std::string_view r) {
  if (r == "length" || r == "max_tokens") return "max_tokens";
  if (r == "canceled" || r == "cancelled") return "cancelled";
  if (r == "loop_limit" || r == "max_turn_requests") return "max_turn_requests";
  if (r == "refusal") return "refusal";
  return "end_turn";
}

bool IsInterruptingSlash(const std::string& name, const std::string& arg) {
  return slash::InterruptsTurn(name, arg);
}

// The result of the notification is dropped, so callers are not told when a send fails.
void Core::SendUpdate(const std::string& session_id, const json& update) {
  (void)conn_->NotifyRaw("session/update", jsonrpc::Dump(wire::SessionUpdateParams(session_id, update)));
}

void Core::PushErrorNotice(const std::string& session_id, const std::string& message) {
  if (session_id.empty()) return;
  // The protocol has no error update; an agent message is what every client
  // shows.
  SendUpdate(session_id, wire::ErrorChunk(fmt::format("\n[error] {}\n", message), kMetaKey));
}

void Core::BroadcastError(const std::string& message) {
  for (const auto& id : SessionIDs()) PushErrorNotice(id, message);
}

void Core::StreamAgentEvent(const std::string& session_id, const agent::Event& ev) {
  switch (ev.type) {
    case agent::EventType::kToolStart: {
      // Stays null for nested calls as well as for an unknown session. Either way the call is
      // announced as "in_progress"; only a top-level call in a found session starts as "pending".
      auto s = ev.nest_level <= 0 ? FindSession(session_id) : nullptr;
      SendUpdate(session_id, ToolCallUpdate(ev.tool_id, DecorateToolTitle(ev.tool_name, ev.nest_level, ev.sub_agent_kind),
                                            ToolKindIn(*this, session_id, ev.tool_name), ev.tool_args,
                                            s ? "pending" : "in_progress"));
      // Runs after the announcement was handed to SendUpdate, and only for calls announced as
      // "pending".
      if (s) s->NoteToolAnnounced(ev.tool_id, true);
      break;
    }
    case agent::EventType::kToolResult:
      SendUpdate(session_id,
                 ToolResultUpdate(ev.tool_id, DecorateToolTitle(ev.tool_name, ev.nest_level, ev.sub_agent_kind),
                                  ToolKindIn(*this, session_id, ev.tool_name), ev.tool_args, ev.tool_error,
                                  ev.tool_text));
      // Called for each result, whatever the tool; MaybePlanUpdate does the filtering, and its
      // plan goes out after the result.
      MaybePlanUpdate(session_id, ev);
      break;
    case agent::EventType::kAssistantText:
      SendUpdate(session_id, wire::TextChunk(wire::kAgentMessageChunk, ev.text));
      break;
    case agent::EventType::kNotice:
      SendUpdate(session_id, wire::TextChunk(wire::kAgentMessageChunk, agent::NoticeText(ev.notice)));
      break;
    default:
      break;
  }
}

namespace {

// The protocol's plan entry values; ours may use other words.
std::string PlanStatus(const std::string& s) {
  // Matching is exact and case-sensitive: "doing" becomes "in_progress", but "Done" falls through
  // to "pending", as does an empty status.
  if (s == "in_progress" || s == "completed") return s;
  if (s == "done" || s == "complete") return "completed";
  if (s == "doing" || s == "active" || s == "running") return "in_progress";
  return "pending";
}

std::string PlanPriority(const std::string& p) {
  if (p == "high" || p == "low") return p;
  return "medium";
}

}  // namespace

// The plan is built from the call's arguments, not from its result text, and only once the call
// has succeeded.
void Core::MaybePlanUpdate(const std::string& session_id, const agent::Event& ev) {
  if (ev.type != agent::EventType::kToolResult || ev.tool_name != "todo_write" || ev.tool_error) return;
  json in = jsonkit::ParseOrDiscarded<json>(ev.tool_args);
  // Broken JSON needs no check of its own: a discarded value is not an object, so it stops here.
  if (!in.is_object() || !in.contains("items") || !in["items"].is_array()) return;
  json entries = json::array();
  for (const auto& item : in["items"]) {
    // One item that is not an object drops the whole plan. Nothing has been sent yet, so the
    // client never gets a partial list.
    if (!item.is_object()) return;
    // A missing or non-string member reads as empty, which then maps to "pending" for status and
    // "medium" for priority.
    auto str = [&](const char* k) {
      auto it = item.find(k);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    entries.push_back(wire::PlanEntry(str("content"), PlanStatus(str("status")), PlanPriority(str("priority"))));
  }
  // An empty items array still reaches this point and sends a plan with no entries.
  SendUpdate(session_id, wire::Plan(std::move(entries)));
}

}  // namespace pelmo::acp
