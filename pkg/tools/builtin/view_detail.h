// view_detail: gives the model back a tool result that was moved to the
// session's cold store (the history keeps only a stub naming the id). Modes:
// list the stored entries, return a body verbatim by 1-based line ranges,
// grep it with an RE2 pattern, or ask a small model for one focused
// extraction. Answers that return stored text stay under a single-call cap.
//
// Stateless; reaches the cold store only through the call's ExecEnv (see
// ColdStoreOf), and the small model through its completion hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Bytes of stored text one call may return.
inline constexpr int64_t kViewDetailCallCap = 61440;
// A suggested page stays below this (three quarters of the cap).
inline constexpr int64_t kViewDetailPageTarget = 46080;
// Bytes of a processed answer, and its output-token limit.
inline constexpr int64_t kViewDetailProcessedCap = 2048;
inline constexpr int64_t kViewDetailProcessedTokens = 750;

class ViewDetailTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker, kModePlan}; }
  std::string Name() const override { return "view_detail"; }
  // It gives back what was stubbed: its own answers stay whole far longer.
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kRead, .task_worker_default = true, .cold_stub_threshold = 65536};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

std::shared_ptr<ViewDetailTool> NewViewDetailTool();

// The one place that knows how a call's environment carries the cold store.
struct ColdStoreLookup {
  bool available = false;              // the environment offers a cold store at all
  std::shared_ptr<ColdStore> store;  // null when offered but not set up
};
ColdStoreLookup ColdStoreOf(const ExecEnv& env);

// text when max <= 0 or not longer; else cut at or before byte max on a
// character start, followed by
// "\n...\n[response truncated at <max> bytes; re-call with a narrower intent for more]".
std::string CapRunes(std::string_view text, int64_t max);

}  // namespace pelmo::tools::builtin
