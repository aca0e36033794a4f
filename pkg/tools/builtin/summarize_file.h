// summarize_file: answers a question about a large file, or summarises it,
// through the session's summary model (else its sub-agent model), so that
// the file's content never enters the main model's context. The file is read
// through summary::Content in bounded pieces, each reading step within
// summary::ScanLimits; a file over kSummarizeMaxFileBytes is refused by its
// size, unread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/env.h"
#include "pkg/summary/content.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr int64_t kSummarizeDefaultTokens = 600;
inline constexpr int64_t kSummarizeHardCap = 1000;
inline constexpr int64_t kSummarizeSmallFile = 20480;
inline constexpr int64_t kSummarizeSmallFileMaxTokens = 500;
// The largest file summarised. Each reading step is bounded on its own, so
// the cost of a call no longer grows with the file; ten steps search a few
// GiB at most, and a larger file (a sparse terabyte) is refused by its size
// rather than summarised from a corner of it.
inline constexpr int64_t kSummarizeMaxFileBytes = int64_t{4} << 30;

// Keeps no state; safe for concurrent use. Reads are timed by env's clock (a
// test's Env with a clock of its own) within limits.
class SummarizeFileTool : public Tool, public HasSafety {
 public:
  explicit SummarizeFileTool(platform::Env& env = platform::RealEnv(), summary::ScanLimits limits = {})
      : env_(env), limits_(limits) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "summarize_file"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kRead, .task_worker_default = true, .cold_stub_threshold = 8192};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }

 private:
  platform::Env& env_;
  const summary::ScanLimits limits_;
};

}  // namespace pelmo::tools::builtin
