/*
 * Builds the JSON records that the senders put on the wire; nothing is sent here and no state is
 * kept between calls. Small builders nest in larger ones: a text block goes into a chunk or a tool
 * call's content, and SessionUpdateParams wraps a finished update with its session id. Strings
 * such as ids, kinds and statuses are copied in unchecked, so callers must already use the
 * protocol's words. Members are stored sorted by key, so the order written in the braces does not
 * reach the client.
 */
#include "pkg/acp/wire.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pelmo::acp::wire {

using json = nlohmann::json;

json TextBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json ToolCallContent(const std::string& text) {
  // Naming json::array fixes the result as a list of one block; bare braces would leave object or
  // array to be deduced from their contents.
  return json::array({{{"type", "content"}, {"content", TextBlock(text)}}});
}

json SessionUpdateParams(const std::string& session_id, const json& update) {
  return {{"sessionId", session_id}, {"update", update}};
}

json TextChunk(std::string_view kind, const std::string& text) {
  return {{"sessionUpdate", std::string(kind)}, {"content", TextBlock(text)}};
}

json ErrorChunk(const std::string& text, std::string_view meta_key) {
  json chunk = TextChunk(kAgentMessageChunk, text);
  // With meta_key "pelmo" this gives {"pelmo":{"kind":"error"}}. The text stays an ordinary agent
  // chunk, so a client that ignores _meta still shows it.
  chunk["_meta"] = {{std::string(meta_key), {{"kind", "error"}}}};
  return chunk;
}

json ToolCall(const std::string& id, const std::string& title, const std::string& kind, const std::string& status,
              const json& raw_input) {
  return {{"sessionUpdate", kToolCall}, {"toolCallId", id}, {"title", title},
          {"kind", kind},               {"status", status}, {"rawInput", raw_input}};
}

json ToolCallDone(const std::string& id, const std::string& title, const std::string& kind, const std::string& status,
                  const json& raw_input, const std::string& text) {
  json u = ToolCall(id, title, kind, status, raw_input);
  // Overwrites the "tool_call" kind that ToolCall set; the other members stay as they were built.
  u["sessionUpdate"] = kToolCallUpdate;
  u["content"] = ToolCallContent(text);
  return u;
}

json ToolCallReplayedResult(const std::string& id, const std::string& status, const std::string& text) {
  // Title, kind and rawInput are absent, so the id alone ties this record to its call.
  return {{"sessionUpdate", kToolCallUpdate}, {"toolCallId", id}, {"status", status}, {"content", ToolCallContent(text)}};
}

json ToolCallStatus(const std::string& id, const std::string& status) {
  return {{"sessionUpdate", kToolCallUpdate}, {"toolCallId", id}, {"status", status}};
}

json Locations(const std::vector<std::string>& paths) {
  // Starting from an explicit array makes an empty path list [] instead of null.
  json out = json::array();
  for (const auto& p : paths) out.push_back({{"path", p}});
  return out;
}

json ToolCallRetitled(const std::string& id, const std::string& title, const std::string& status) {
  return {{"sessionUpdate", kToolCallUpdate}, {"toolCallId", id}, {"title", title}, {"status", status}};
}

json PlanEntry(const std::string& content, const std::string& status, const std::string& priority) {
  return {{"content", content}, {"status", status}, {"priority", priority}};
}

// The entries are taken by value and moved in, so a caller that moves its array avoids a copy.
json Plan(json entries) { return {{"sessionUpdate", kPlan}, {"entries", std::move(entries)}}; }

json UsageUpdate(int64_t used, int64_t size, const std::string& stop_reason) {
  // Each figure is clamped on its own: used -1 with size 1000 is sent as 0 and 1000.
  json u = {{"sessionUpdate", kUsageUpdate}, {"used", std::max<int64_t>(used, 0)}, {"size", std::max<int64_t>(size, 0)}};
  if (!stop_reason.empty()) u["stopReason"] = stop_reason;
  return u;
}

json CurrentModeUpdate(const std::string& mode_id) {
  return {{"sessionUpdate", kCurrentModeUpdate}, {"currentModeId", mode_id}};
}

json ConfigOptionUpdate(json options) {
  return {{"sessionUpdate", kConfigOptionUpdate}, {"configOptions", std::move(options)}};
}

json AvailableCommandsUpdate(json commands) {
  return {{"sessionUpdate", kAvailableCommandsUpdate}, {"availableCommands", std::move(commands)}};
}

json PermissionToolCall(const std::string& id, const std::string& title, const std::string& kind,
                        const json& raw_input) {
  // There is no "sessionUpdate" member because this object travels as the toolCall of a permission
  // request, not as an update.
  return {{"toolCallId", id}, {"title", title}, {"kind", kind}, {"status", "pending"}, {"rawInput", raw_input}};
}

json PermissionOption(const std::string& id, const std::string& name, const std::string& kind) {
  return {{"optionId", id}, {"name", name}, {"kind", kind}};
}

json PermissionRequestParams(const std::string& session_id, const json& tool_call, const json& options) {
  return {{"sessionId", session_id}, {"toolCall", tool_call}, {"options", options}};
}

json ModeEntry(const std::string& id, const std::string& name, const std::string& description) {
  json one = {{"id", id}, {"name", name}};
  // Without a description the member is left out, not sent as an empty string.
  if (!description.empty()) one["description"] = description;
  return one;
}

json ModeState(const std::string& current, json modes) {
  // The current id is not checked against the listed modes.
  return {{"currentModeId", current}, {"availableModes", std::move(modes)}};
}

}  // namespace pelmo::acp::wire
