// The ACP records as they travel (package-internal): the session/update
// payloads, the permission request and the session's mode state. Every ACP
// file builds these messages here, so each shape is written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmo::acp::wire {

// The "sessionUpdate" kinds we send.
inline constexpr char kUserMessageChunk[] = "user_message_chunk";
inline constexpr char kAgentMessageChunk[] = "agent_message_chunk";
inline constexpr char kAgentThoughtChunk[] = "agent_thought_chunk";
inline constexpr char kToolCall[] = "tool_call";
inline constexpr char kToolCallUpdate[] = "tool_call_update";
inline constexpr char kPlan[] = "plan";
inline constexpr char kUsageUpdate[] = "usage_update";
inline constexpr char kCurrentModeUpdate[] = "current_mode_update";
inline constexpr char kConfigOptionUpdate[] = "config_option_update";
inline constexpr char kAvailableCommandsUpdate[] = "available_commands_update";

// ---- Content ----

// {"type":"text","text":text}
nlohmann::json TextBlock(const std::string& text);
// A tool call's content: [{"type":"content","content":TextBlock(text)}].
nlohmann::json ToolCallContent(const std::string& text);

// ---- session/update payloads ----

// {"sessionId":id,"update":update}: the params of a session/update notification.
nlohmann::json SessionUpdateParams(const std::string& session_id, const nlohmann::json& update);

// {"sessionUpdate":kind,"content":TextBlock(text)}, kind one of the three chunk kinds.
nlohmann::json TextChunk(std::string_view kind, const std::string& text);
// An agent message marked in _meta[meta_key] as {"kind":"error"}: the
// protocol has no error update, and an agent message is what every client shows.
nlohmann::json ErrorChunk(const std::string& text, std::string_view meta_key);

// A call starting: "tool_call" with toolCallId, title, kind, status and rawInput.
nlohmann::json ToolCall(const std::string& id, const std::string& title, const std::string& kind,
                        const std::string& status, const nlohmann::json& raw_input);
// A finished call: "tool_call_update" with toolCallId, title, kind, status,
// rawInput and content.
nlohmann::json ToolCallDone(const std::string& id, const std::string& title, const std::string& kind,
                            const std::string& status, const nlohmann::json& raw_input, const std::string& text);
// A stored call's result replayed: "tool_call_update" with toolCallId, status and content.
nlohmann::json ToolCallReplayedResult(const std::string& id, const std::string& status, const std::string& text);
// Only a call's status changes: "tool_call_update" with toolCallId and status.
nlohmann::json ToolCallStatus(const std::string& id, const std::string& status);
// A call's locations: [{"path":p}, ...], the files it touches as clients
// show and follow them.
nlohmann::json Locations(const std::vector<std::string>& paths);
// A call already shown gets a new title and status: "tool_call_update" with
// toolCallId, title and status.
nlohmann::json ToolCallRetitled(const std::string& id, const std::string& title, const std::string& status);

// One entry of a plan: {"content","status","priority"}, in the protocol's words.
nlohmann::json PlanEntry(const std::string& content, const std::string& status, const std::string& priority);
// "plan" with its entries (an array of PlanEntry).
nlohmann::json Plan(nlohmann::json entries);

// "usage_update" with used and size (the protocol's counts are unsigned:
// negative figures are sent as 0), and stopReason when not empty.
nlohmann::json UsageUpdate(int64_t used, int64_t size, const std::string& stop_reason = {});

// "current_mode_update" with currentModeId.
nlohmann::json CurrentModeUpdate(const std::string& mode_id);
// "config_option_update" with configOptions.
nlohmann::json ConfigOptionUpdate(nlohmann::json options);
// "available_commands_update" with availableCommands.
nlohmann::json AvailableCommandsUpdate(nlohmann::json commands);

// ---- session/request_permission ----

// The call the user is asked about: toolCallId, title, kind, status
// "pending" and rawInput.
nlohmann::json PermissionToolCall(const std::string& id, const std::string& title, const std::string& kind,
                                  const nlohmann::json& raw_input);
// One answer the user may give: {"optionId","name","kind"}.
nlohmann::json PermissionOption(const std::string& id, const std::string& name, const std::string& kind);
// {"sessionId","toolCall","options"}: the params of the request.
nlohmann::json PermissionRequestParams(const std::string& session_id, const nlohmann::json& tool_call,
                                       const nlohmann::json& options);

// ---- Modes ----

// One mode a session may take: {"id","name"} and "description" when not empty.
nlohmann::json ModeEntry(const std::string& id, const std::string& name, const std::string& description);
// {"currentModeId":current,"availableModes":modes}.
nlohmann::json ModeState(const std::string& current, nlohmann::json modes);

}  // namespace pelmo::acp::wire
