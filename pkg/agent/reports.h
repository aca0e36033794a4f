// Read-only views of a live Agent for the front ends: a flat snapshot of its
// state, the token breakdown of what the next request carries, and the
// sectioned debug report. None of them changes the agent or fails; each
// takes the agent lock only while copying the agent's own fields, so a view
// taken while a turn runs mixes values of slightly different moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/agent/session_ops.h"
#include "pkg/agent/skill_sections.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compact/dump.h"
#include "pkg/llm/types.h"

namespace pelmo::agent {

struct DebugSnapshot {
  std::string session_id;
  std::string state;
  std::string provider;
  std::string model;
  std::string mode;
  std::string effort;
  bool show_tools = false;
  bool show_think = false;
  int64_t max_loop_steps = 0;  // agent.max_loop_steps of the configuration
  std::chrono::system_clock::time_point created_at;
  MessageStats stats;
  std::vector<llm::Message> messages;
  std::vector<bgtask::Task> bg_tasks;
  int64_t cold_entries = 0;
  int64_t cold_bytes = 0;
};

// Estimated token counts of the next request and what surrounds it.
struct ContextStats {
  int64_t system_prompt_tokens = 0;  // system prompt and turn envelope, skill sections included
  int64_t tools_tokens = 0;
  int64_t messages_tokens = 0;
  int64_t cold_entries = 0;
  int64_t cold_bytes = 0;
  int64_t user_memory_count = 0;
  int64_t user_memory_fresh = 0;
  std::string user_memory_dir;
  int64_t project_memory_count = 0;
  int64_t project_memory_fresh = 0;
  std::string project_memory_dir;
  int64_t skills_bundled = 0;
  int64_t skills_user = 0;
  int64_t skills_project = 0;
  int64_t skills_always_on = 0;
  int64_t skills_activated = 0;
  int64_t skills_tokens = 0;  // always-on, activated and index sections
  int64_t mcp_servers = 0;
  int64_t mcp_tools = 0;
  int64_t mcp_tools_tokens = 0;
  int64_t context_window = 0;
};

// Estimated tokens of one message: texts, thinking, tool-call inputs and
// tool-result texts; roles and images count nothing.
int64_t EstimateMessageTokens(const llm::Message& m);

// What a request carries besides the history: the system prompt (with the
// always-on and index skill sections), the turn envelope (with the skills
// activated for the turn) and the tool schemas of the mode.
struct RequestFrame {
  std::string system;
  std::string envelope;
  SkillSections skills;
  std::vector<llm::ToolSchema> tools;
};

// Estimated tokens of one tool schema: name, description and input schema.
int64_t EstimateSchemaTokens(const llm::ToolSchema& s);
// Estimated tokens of a frame: system prompt, envelope and every schema.
// The turn loop counts its own requests with it, the reports their preview.
int64_t EstimateFrameTokens(const std::string& system, const std::string& envelope,
                            const std::vector<llm::ToolSchema>& tools);

// The debug views render blocks as the compaction dumps do.
using compact::RenderBlockForDebug;
using compact::WriteIndented;

}  // namespace pelmo::agent
