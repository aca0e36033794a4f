/*
 * Flattens an agent into an AgentSnapshot that can be used without it. Related values are fetched
 * as groups first, single values are then read through their own getters, and background tasks are
 * copied row by row at the end. The agent is only read.
 */
#include "pkg/agent/agent.h"
#include "pkg/agent/reports.h"
#include "pkg/dashboard/dashboard.h"

namespace pelmo::dashboard {

AgentSnapshot Convert(std::string label, const agent::Agent* a) {
  AgentSnapshot s;
  s.label = std::move(label);
  if (a == nullptr) return s;
  const agent::ContextStats ctx = a->ContextBreakdown();
  const agent::MessageStats stats = a->Counts();
  // Provider, model and mode come from this one call, so the three are taken together and not
  // pieced together from separate reads.
  const agent::ModelSelection sel = a->CurrentModelSelection();
  s.provider = sel.provider;
  s.model = sel.model;
  s.mode = sel.mode;
  s.state = a->StateName();
  s.effort = a->Effort();
  s.goal = a->UserGoal();
  s.session_id = a->SessionID();
  s.created_at = a->CreatedAt();

  s.system_prompt_tokens = ctx.system_prompt_tokens;
  s.tools_tokens = ctx.tools_tokens;
  s.messages_tokens = ctx.messages_tokens;
  s.context_window = ctx.context_window;
  s.user_memory_count = ctx.user_memory_count;
  s.user_memory_fresh = ctx.user_memory_fresh;
  s.project_memory_count = ctx.project_memory_count;
  s.project_memory_fresh = ctx.project_memory_fresh;
  s.cold_entries = ctx.cold_entries;
  s.cold_bytes = ctx.cold_bytes;
  // The catalog size is the sum over the three sources: 5 bundled, 2 user and 1 project skills
  // give 8. Always-on and activated skills are reported separately and not added.
  s.skills_catalog = ctx.skills_bundled + ctx.skills_user + ctx.skills_project;
  s.skills_always_on = ctx.skills_always_on;
  s.skills_activated = ctx.skills_activated;
  s.skills_tokens = ctx.skills_tokens;
  s.mcp_servers = ctx.mcp_servers;
  s.mcp_tools = ctx.mcp_tools;
  s.mcp_tools_tokens = ctx.mcp_tools_tokens;

  s.total_messages = stats.total_messages;
  s.user_messages = stats.user_count;
  s.assistant_msgs = stats.assistant_count;
  s.tool_messages = stats.tool_count;
  s.total_bytes = stats.total_bytes;

  // The registry's own copies: the agent's debug snapshot would copy the
  // whole history only to be thrown away.
  for (const auto& t : a->BgTasks()) {
    // Designated initializers must follow the order of BgTaskRow's fields. Rows keep the order
    // BgTasks gives, as nothing sorts them here.
    s.bg_tasks.push_back(BgTaskRow{.id = t.id,
                                   .command = t.command,
                                   .status = t.StatusWord(),
                                   .disposition = t.disposition,
                                   .started_at = t.started_at,
                                   .last_checked = t.last_checked,
                                   .snippet = t.last_snippet});
  }
  return s;
}

}  // namespace pelmo::dashboard
