// The records of the session methods that read saved sessions: the entries
// of session/list, the metadata a session/load reply carries, and the
// session/update notifications that replay a loaded conversation to the
// client (the protocol has the agent stream the history before it answers
// session/load, so the editor can show it).
//
// Thread safety: every function is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/llm/types.h"
#include "pkg/session/session.h"
#include "pkg/tools/registry.h"

namespace pelmo::acp {

// A working directory a client names for a session: it must be an absolute
// path (the protocol requires one) of a directory that exists. Every tool of
// the session resolves its paths from there, so a relative one would mean
// wherever this process happened to start. The error says which rule failed.
errs::Status CheckSessionCwd(std::string_view cwd);

// RFC 3339 in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string WireTime(session::Time t);

// One protocol SessionInfo: sessionId, cwd, title (when set), updatedAt,
// then the saved metadata a richer client may use (createdAt, provider,
// model, mode, firstUserMessage when set, messageCount). cwd: the directory
// the list was asked for, used when the saved metadata names none.
nlohmann::json SessionListEntry(const session::Summary& s, std::string_view cwd);

// {"sessions": [...]}; an empty array (never null) for a directory without
// saved sessions, as the protocol requires an array.
nlohmann::json SessionListResult(const std::vector<session::Summary>& list, std::string_view cwd);

// The "meta" of a session/load reply: createdAt, updatedAt, provider, model
// and mode as used (after fall-backs), firstUserMessage when set.
nlohmann::json LoadedMeta(const session::Meta& saved, std::string_view provider, std::string_view model,
                                  std::string_view mode);

// The `update` objects (without the session/update envelope) that replay a
// history: user text as user_message_chunk, assistant text as
// agent_message_chunk, thinking as agent_thought_chunk (only with
// show_think), each tool call as a tool_call followed by a tool_call_update
// with its result (only with show_tools), tool kinds as live turns show
// them (read from tools, which may be null: every kind "other"). Images are
// named, not resent.
std::vector<nlohmann::json> ReplayUpdates(const std::vector<llm::Message>& history, bool show_tools,
                                          bool show_think, const tools::Registry* tools);

}  // namespace pelmo::acp
