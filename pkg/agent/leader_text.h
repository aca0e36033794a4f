// The texts of leader mode: what the leader model is shown each round (the
// task tree, the changes since the last round, the closing instruction), the
// prompt of a leader worker, the fixed system prompt, and the clipping they
// use. Pure functions; characters are Unicode code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/workloom/workloom.h"

namespace pelmo::agent {

// One change of a task since the previous round.
struct ChangeRecord {
  int64_t id = 0;
  std::string name;
  std::string old_status;  // empty for a task not seen before
  std::string new_status;
  bool is_new = false;
  std::string summary;  // only for tasks that reached an end status
};

// "\r\n", "\n" and tabs become spaces, then runs of spaces one space.
std::string CollapseLines(std::string_view text);
// Trimmed and collapsed; past n characters, the first n and "…".
std::string ClipLine(std::string_view text, size_t n);
// Trimmed; past head + tail characters, the collapsed first head, " … " and
// the collapsed last tail; else the collapsed text.
std::string ClipMid(std::string_view text, size_t head, size_t tail);

// The tree below (and including) the root as the leader sees it: ended
// tasks other than the root left out and counted, children under parents.
std::string RenderTreeForLeader(const std::vector<workloom::Task>& tasks, int64_t root_id);
std::string RenderChangeForLeader(const ChangeRecord& c);

// The user message of a round; changes are shown from round 2 on, and the
// entries of the last plan that were refused (with their reasons) when there
// are any.
std::string BuildLeaderUserMessage(std::string_view goal, const std::vector<workloom::Task>& tasks, int64_t root_id,
                                   int64_t round, const std::vector<ChangeRecord>& changes,
                                   const std::vector<std::string>& refused = {});

// The prompt of the worker that carries out one task.
std::string AssembleWorkerPrompt(std::string_view goal, const std::vector<std::string>& upstream_blocks,
                                 std::string_view leader_context, std::string_view name, std::string_view purpose,
                                 std::string_view deliverable, std::string_view deliverable_path);

// The fixed system prompt of the leader model.
std::string_view LeaderSystemPrompt();

}  // namespace pelmo::agent
