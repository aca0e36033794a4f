// glob lists the files under a directory whose paths match a pattern; grep
// lists the lines of such files that match a regular expression (RE2
// syntax). Both prune the usual dependency, build and version-control
// directories, cap their answers and say so when they do. Stateless and
// safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Results shown when max_results is absent or below 1; the most a call may ask for.
inline constexpr int64_t kSearchDefaultResults = 500;
inline constexpr int64_t kSearchMaxResults = 1000;
// Files grep searches per call.
inline constexpr size_t kGrepMaxFiles = 500;

class GlobTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "glob"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kSearch, .worker_default = true, .task_worker_default = true};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

class GrepTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "grep"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kSearch, .worker_default = true, .task_worker_default = true};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

}  // namespace pelmo::tools::builtin
