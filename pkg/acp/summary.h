// The start-up summary: the Markdown overview shown as the first message of a
// session opened over ACP (models, effort, display switches, context window,
// automatic compaction, MCP servers, pending scheduled tasks). Built from a
// plain record the server fills from the session's agent, so the text itself
// is a pure function.
//
// Thread safety: every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/scheduler/scheduler.h"

namespace pelmo::acp {

struct SummaryMCPServer {
  std::string name;
  int64_t tools = 0;
};

struct SummaryFailedServer {
  std::string name;
  std::string error;
};

// What the summary shows, read once from the agent and the configuration.
struct SummaryInput {
  std::string main_model;        // the agent's model, without provider
  std::string classifier_model;  // compression.classifier_model
  std::string summary_model;     // summary_model.model
  std::string extractor_model;   // memory.extractor_model
  std::string vision_model;      // vision_model.model
  std::string effort;
  bool show_tools = false;
  bool show_think = false;
  int64_t context_window = 0;
  std::string auto_compact_spec;  // as set, e.g. "15%"
  int64_t auto_compact_threshold = 0;
  int64_t last_input_tokens = 0;  // of the latest model call; 0 before one
  std::vector<SummaryMCPServer> mcp;
  std::vector<SummaryFailedServer> mcp_failed;
  // Absent: the server has no scheduler and the section is left out.
  std::optional<std::vector<scheduler::Task>> pending_tasks;
};

std::string BuildStartupSummary(const SummaryInput& in);

// "- label：`model`\n", or "- label：_回退主模型_\n" when the configured model
// is blank or the main model itself.
std::string ModelLine(std::string_view label, std::string_view configured, std::string_view main_model);

// Enabled tasks of this session or of none, earliest next fire first.
std::vector<scheduler::Task> PendingTasksForSession(const std::vector<scheduler::Task>& all,
                                                    std::string_view session_id);

// "loop", "once", "schedule" or "every <duration>".
std::string ScheduleCadence(const scheduler::Task& task);

// First line of a prompt without a leading "[tag]", cut to limit code points
// with "…" appended when longer.
std::string FirstLine(std::string_view text, size_t limit = 48);

}  // namespace pelmo::acp
