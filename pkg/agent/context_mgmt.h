// Records of an agent's context management that front ends show: the
// outcome of a manual classification (/classify) and of a turn compaction
// (/compact), and the auto-compaction state (/auto-compact).
#pragma once

#include <cstdint>
#include <string>

namespace pelmo::agent {

struct ClassifyNowResult {
  int64_t actions = 0;
  int64_t dropped = 0;
  int64_t summarized_kicked = 0;
  int64_t pinned = 0;
  int64_t unpinned = 0;
  int64_t kept = 0;
  int64_t skipped_current_turn = 0;
  int64_t skipped_unknown_id = 0;
  // Of the last pass.
  int64_t rendered_xml_bytes = 0;
  int64_t chosen_body_clip_bytes = 0;
  int64_t chosen_max_turns = 0;
  bool chosen_from_earliest = false;
  int64_t duration_ms = 0;
  // No rendering of the conversation fitted the classifier's input limit.
  bool skipped = false;
  std::string skip_reason;
  int64_t passes = 0;
  std::string stop_reason;
  std::string dump_path;
};

struct CompactNowResult {
  int64_t turns_total = 0;
  int64_t turns_kept = 0;
  int64_t turns_summarized = 0;
  int64_t turns_dropped = 0;
  int64_t turns_refused = 0;
  int64_t messages_before = 0;
  int64_t messages_after = 0;
  int64_t bytes_before = 0;
  int64_t bytes_after = 0;
  int64_t brief_bytes = 0;
  std::string brief_error;
  bool recent_relaxed = false;
  int64_t duration_ms = 0;
  std::string dump_path;
};

struct AutoCompactStatus {
  std::string spec;              // canonical; empty = off
  int64_t threshold_tokens = 0;  // below 1 = off
  int64_t last_input_tokens = 0;
};

}  // namespace pelmo::agent
