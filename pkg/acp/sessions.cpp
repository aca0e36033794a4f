/*
 * Turns saved sessions into the JSON that a client reads. A list request goes through
 * SessionListResult, which builds one entry per summary, while a load request uses LoadedMeta for
 * the reply and ReplayUpdates for the conversation. ReplayUpdates walks the history once, in
 * order, and maps content blocks to wire updates, with RawInput and ResultText reshaping tool
 * arguments and results. No function here keeps state between calls; CheckSessionCwd alone touches
 * the file system.
 */
#include "pkg/acp/sessions.h"
#include "pkg/acp/wire.h"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::acp {

using nlohmann::json;

errs::Status CheckSessionCwd(std::string_view cwd) {
  const std::filesystem::path p(cwd);
  // This test only looks at the path's text, so it comes before the disk lookup, which would
  // resolve a relative path against the process's own directory. An empty cwd fails here too.
  if (!p.is_absolute()) {
    return errs::Fail(fmt::format("cwd {} is not an absolute path", textutil::Quote(cwd)));
  }
  // With an error code the lookup does not throw: a missing path, a plain file and a failed lookup
  // all give false and the same error.
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) {
    return errs::Fail(fmt::format("cwd {} is not an existing directory", textutil::Quote(cwd)));
  }
  return {};
}

std::string WireTime(session::Time t) {
  // The cast drops the fraction instead of rounding, so 00:00:00.250 is written as 00:00:00.
  return textutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), true);
}

json SessionListEntry(const session::Summary& s, std::string_view cwd) {
  const session::Meta& m = s.meta;
  json e;
  e["sessionId"] = m.session_id;
  e["cwd"] = m.cwd.empty() ? std::string(cwd) : m.cwd;
  if (!m.title.empty()) e["title"] = m.title;
  e["updatedAt"] = WireTime(m.updated_at);
  e["createdAt"] = WireTime(m.created_at);
  e["provider"] = m.provider;
  e["model"] = m.model;
  e["mode"] = m.mode;
  if (!m.first_user_message.empty()) e["firstUserMessage"] = m.first_user_message;
  e["messageCount"] = s.message_count;
  return e;
}

json SessionListResult(const std::vector<session::Summary>& list, std::string_view cwd) {
  // Starting from an explicit array matters: a default json value is null and would stay null when
  // the list is empty.
  json sessions = json::array();
  for (const auto& s : list) sessions.push_back(SessionListEntry(s, cwd));
  return json{{"sessions", std::move(sessions)}};
}

json LoadedMeta(const session::Meta& saved, std::string_view provider, std::string_view model,
                        std::string_view mode) {
  json m;
  m["createdAt"] = WireTime(saved.created_at);
  m["updatedAt"] = WireTime(saved.updated_at);
  // These three come from the arguments, not from saved, because the loaded session may run on
  // something other than what was saved.
  m["provider"] = std::string(provider);
  m["model"] = std::string(model);
  m["mode"] = std::string(mode);
  if (!saved.first_user_message.empty()) m["firstUserMessage"] = saved.first_user_message;
  return m;
}

namespace {

json RawInput(const std::string& input) {
  if (input.empty()) return json::object();
  json v = jsonkit::ParseOrDiscarded<json>(input);
  // Arguments that are not JSON still belong to the call: keep their text.
  if (v.is_discarded()) return input;
  return v;
}

std::string ResultText(const llm::ToolResultBlock& r) {
  std::string out;
  // Text blocks are joined with no separator and other block types are skipped, so a result
  // without text gives an empty string.
  for (const auto& c : r.content) {
    if (c.type == llm::kBlockText) out += c.text;
  }
  return out;
}

}  // namespace

std::vector<json> ReplayUpdates(const std::vector<llm::Message>& history, bool show_tools, bool show_think,
                                const tools::Registry* tools) {
  std::vector<json> out;
  for (const auto& msg : history) {
    const bool user = msg.role == llm::kRoleUser;
    const bool assistant = msg.role == llm::kRoleAssistant;
    for (const auto& b : msg.content) {
      // Text from a role other than user or assistant produces no update.
      if (b.type == llm::kBlockText && !b.text.empty()) {
        if (user) out.push_back(wire::TextChunk(wire::kUserMessageChunk, b.text));
        if (assistant) out.push_back(wire::TextChunk(wire::kAgentMessageChunk, b.text));
      } else if (b.type == llm::kBlockImage && user) {
        out.push_back(wire::TextChunk(wire::kUserMessageChunk, "[image]"));
      } else if (b.type == llm::kBlockThinking && assistant && show_think && !b.thinking.empty()) {
        out.push_back(wire::TextChunk(wire::kAgentThoughtChunk, b.thinking));
      } else if (b.type == llm::kBlockToolUse && b.tool_use && show_tools) {
        // The call is replayed as still running; the result block found later in the history
        // closes it through the same tool id. A call with no saved result stays in_progress.
        out.push_back(wire::ToolCall(b.tool_use->id, b.tool_use->name, ToolKindFor(tools, b.tool_use->name),
                                     "in_progress", RawInput(b.tool_use->input)));
      } else if (b.type == llm::kBlockToolResult && b.tool_result && show_tools) {
        const auto& r = *b.tool_result;
        out.push_back(wire::ToolCallReplayedResult(r.tool_use_id, r.is_error ? "failed" : "completed", ResultText(r)));
      }
    }
  }
  return out;
}

}  // namespace pelmo::acp
