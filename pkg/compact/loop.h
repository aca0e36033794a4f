// Records of the classifier's pass loop and the small texts around it: the
// ladder of render settings, the counters of one batch of applied actions,
// one pass, one run, and the notice left for the user after a failed
// automatic run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/compact/actions.h"
#include "pkg/compact/render.h"
#include "pkg/errs/errs.h"

namespace pelmo::compact {

// Rendered XML larger than this is not sent.
inline constexpr int64_t kClassifierInputLimit = 716800;

// Tried in order for every pass; the first that fits is used.
inline constexpr RenderSettings kRenderCombos[] = {
    {65536, 0, false, 0}, {32768, 0, false, 0}, {16384, 0, false, 0}, {8192, 0, false, 0}, {4096, 0, false, 0},
    {4096, 60, false, 0}, {4096, 30, false, 0}, {2048, 30, false, 0}, {4096, 30, true, 0}, {2048, 30, true, 0},
    {2048, 15, true, 0},  {1024, 15, true, 0},  {1024, 8, true, 0},
};

// Counters of one batch of applied actions.
struct ApplySummary {
  int64_t dropped = 0;
  int64_t summarized_kicked = 0;
  int64_t pinned = 0;
  int64_t unpinned = 0;
  int64_t kept = 0;
  int64_t skipped_current_turn = 0;
  int64_t skipped_unknown_id = 0;
  int64_t redirected_tool_use_to_tr = 0;
  int64_t skipped_recompress_budget_exhausted = 0;
  bool operator==(const ApplySummary&) const = default;
  int64_t Effective() const { return dropped + summarized_kicked + pinned + unpinned; }
};

struct PassRecord {
  int64_t pass_num = 0;
  int64_t rendered_xml_bytes = 0;
  int64_t chosen_clip = 0;
  int64_t chosen_turns = 0;
  bool chosen_from_earliest = false;
  bool oversize_skip = false;
  std::string skip_reason;
  std::optional<errs::Error> err;
  std::string raw;
  std::vector<Action> actions;
  ApplySummary summary;
  std::string before_rendered;
  std::string after_rendered;
  std::chrono::milliseconds duration{0};
};

struct LoopResult {
  std::vector<PassRecord> passes;
  ApplySummary total;
  int64_t actions_total = 0;
  std::string stop_reason;  // "done", "deadline", "ctx_canceled", "error", "oversize", "no_progress"
  bool applied_anything = false;
  std::optional<errs::Error> err;
  std::string provider;
  std::string model;
  std::string dump_path;
};

// Line feeds and carriage returns to blanks; cut to max code points with
// "..." when longer (max > 0).
std::string TruncateOneLine(std::string_view text, int64_t max_chars);

// "%dB", "%.1fK", "%.1fM".
std::string LenBytesHuman(int64_t n);

// The notice after an automatic run that achieved nothing: the error on one
// line (200 characters), a hint chosen from the error, the dump path.
std::string ClassifierFailureNotice(const errs::Error& err, const std::string& dump_path);

}  // namespace pelmo::compact
