// The two JSON views of the live agents: "/api/state.json" (every snapshot
// field) and the widget state (what the widget shows and steers).
#include <nlohmann/json.hpp>

#include "pkg/dashboard/internal.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::dashboard::internal {
namespace {

using Json = nlohmann::ordered_json;

// Formats the snapshot and task times of both views, plus the widget's two top-level times.
// StateJSON does not use it for its own "now" and "startedAt", so the two views can print the same
// moment differently.
std::string Time(TimePoint t) { return textutil::FormatRFC3339NanoOrZero(t); }

// The scheduler's own JSON form of its tasks.
Json TasksJSON(const std::vector<scheduler::Task>& tasks) {
  // EncodeFile returns text, so it is parsed back into a tree; storing the text itself would nest
  // the tasks as one quoted string. If parsing fails the result is an empty array, which a reader
  // cannot tell from having no tasks.
  auto parsed = jsonkit::Parse<Json>(scheduler::EncodeFile(tasks));
  return parsed ? std::move(*parsed) : Json::array();
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
Json SnapshotJSON(const AgentSnapshot& a) {
  Json j = Json::object();
  j["Label"] = a.label;
  j["Model"] = a.model;
  j["Provider"] = a.provider;
  j["Mode"] = a.mode;
  j["State"] = a.state;
  j["Effort"] = a.effort;
  j["Goal"] = a.goal;
  j["SessionID"] = a.session_id;
  j["CreatedAt"] = Time(a.created_at);
  j["SystemPromptTokens"] = a.system_prompt_tokens;
  j["ToolsTokens"] = a.tools_tokens;
  j["MessagesTokens"] = a.messages_tokens;
  j["ContextWindow"] = a.context_window;
  j["UserMemoryCount"] = a.user_memory_count;
  j["UserMemoryFresh"] = a.user_memory_fresh;
  j["ProjectMemoryCount"] = a.project_memory_count;
  j["ProjectMemoryFresh"] = a.project_memory_fresh;
  j["ColdEntries"] = a.cold_entries;
  j["ColdBytes"] = a.cold_bytes;
  j["SkillsCatalog"] = a.skills_catalog;
  j["SkillsAlwaysOn"] = a.skills_always_on;
  j["SkillsActivated"] = a.skills_activated;
  j["SkillsTokens"] = a.skills_tokens;
  j["MCPServers"] = a.mcp_servers;
  j["MCPTools"] = a.mcp_tools;
  j["MCPToolsTokens"] = a.mcp_tools_tokens;
  j["TotalMessages"] = a.total_messages;
  j["UserMessages"] = a.user_messages;
  j["AssistantMsgs"] = a.assistant_msgs;
  j["ToolMessages"] = a.tool_messages;
  j["TotalBytes"] = a.total_bytes;
  // No background tasks gives null here, while WidgetStateJSON gives [] for the same agent;
  // readers of the two views must handle each form.
  if (a.bg_tasks.empty()) {
    j["BgTasks"] = nullptr;
  } else {
    Json rows = Json::array();
    for (const auto& t : a.bg_tasks) {
      Json r = Json::object();
      r["ID"] = t.id;
      r["Command"] = t.command;
      r["Status"] = t.status;
      r["Disposition"] = t.disposition;
      r["StartedAt"] = Time(t.started_at);
      r["LastChecked"] = Time(t.last_checked);
      r["Snippet"] = t.snippet;
      rows.push_back(std::move(r));
    }
    j["BgTasks"] = std::move(rows);
  }
  return j;
}

}  // namespace

// The flags decide between null and a list, not the vectors: has_agents with an empty vector
// prints "agents": [], and without has_agents the value is null whatever the vector holds.
// has_tasks works the same way for "scheduled".
std::string StateJSON(const std::vector<AgentSnapshot>& agents, bool has_agents,
                      const std::vector<scheduler::Task>& tasks, bool has_tasks, TimePoint started_at, TimePoint now) {
  Json j = Json::object();
  if (has_agents) {
    Json list = Json::array();
    for (const auto& a : agents) list.push_back(SnapshotJSON(a));
    j["agents"] = std::move(list);
  } else {
    j["agents"] = nullptr;
  }
  j["now"] = textutil::FormatRFC3339(now);
  j["scheduled"] = has_tasks ? TasksJSON(tasks) : Json(nullptr);
  j["startedAt"] = textutil::FormatRFC3339(started_at);
  // Escaping runs on the finished text. Done on the strings beforehand, any backslashes it adds
  // would be escaped again by the dump.
  return jsonkit::GoHTMLEscape(jsonkit::Dump(j, 2)) + "\n";
}

// Takes no has_agents flag, so having no agents always prints as an empty list. The token, memory,
// skill and message counts of SnapshotJSON are left out, and keys are in snake_case, so a field
// added to one view does not appear in the other.
std::string WidgetStateJSON(const std::vector<AgentSnapshot>& agents, const std::vector<scheduler::Task>& tasks,
                            bool has_tasks, TimePoint started_at, TimePoint now) {
  Json j = Json::object();
  j["protocol"] = kWidgetProtocol;
  Json list = Json::array();
  for (const auto& a : agents) {
    Json w = Json::object();
    w["label"] = a.label;
    w["session_id"] = a.session_id;
    w["model"] = a.model;
    w["provider"] = a.provider;
    w["mode"] = a.mode;
    w["state"] = a.state;
    w["goal"] = a.goal;
    Json bg = Json::array();
    for (const auto& t : a.bg_tasks) {
      Json r = Json::object();
      r["id"] = t.id;
      r["command"] = t.command;
      r["status"] = t.status;
      r["disposition"] = t.disposition;
      r["started_at"] = Time(t.started_at);
      // The key is absent when there is no snippet, whereas SnapshotJSON writes an empty string; a
      // reader must accept a missing "snippet".
      if (!t.snippet.empty()) r["snippet"] = t.snippet;
      bg.push_back(std::move(r));
    }
    w["background_tasks"] = std::move(bg);
    list.push_back(std::move(w));
  }
  j["agents"] = std::move(list);
  // Json(nullptr) gives both branches of the conditional the same type. null means has_tasks was
  // off, even if the vector holds tasks.
  j["scheduled"] = has_tasks ? TasksJSON(tasks) : Json(nullptr);
  j["now"] = Time(now);
  j["started_at"] = Time(started_at);
  return jsonkit::GoHTMLEscape(jsonkit::Dump(j)) + "\n";
}

}  // namespace pelmo::dashboard::internal
