// summarize_file: answers a question about a large file, or summarises it,
// through the session's summary model (else its sub-agent model), so that
// the file's content never enters the main model's context. The file is read
// through summary::Content in bounded pieces; a file over
// kSummarizeMaxFileBytes is refused by its size, unread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr int64_t kSummarizeDefaultTokens = 600;
inline constexpr int64_t kSummarizeHardCap = 1000;
inline constexpr int64_t kSummarizeSmallFile = 20480;
inline constexpr int64_t kSummarizeSmallFileMaxTokens = 500;
// The largest file summarised: the summary model's reading steps each scan
// the file (its line count, a search), so every call costs about this many
// bytes read a few times over. A sparse terabyte is refused, not scanned.
inline constexpr int64_t kSummarizeMaxFileBytes = int64_t{4} << 30;

// Keeps no state; safe for concurrent use.
class SummarizeFileTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "summarize_file"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kRead, .task_worker_default = true, .cold_stub_threshold = 8192};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

}  // namespace pelmo::tools::builtin
