// The python tool: runs Python code of the model's with python3, waits for
// it under a time limit, and answers with its status, duration and bounded
// output (command_script.h). It starts its interpreter itself rather than
// through a command driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Stateless; safe for concurrent calls.
class PythonTool : public Tool {
 public:
  std::string Description() const override;
  // Never an error return. "invalid args: ...", "code required", "create temp
  // file: ...", "write temp file: ..." or the run's answer.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker}; }
  std::string Name() const override { return "python"; }
  ToolFacts Facts() const override { return {.task_worker_default = true, .cold_stub_threshold = 16384}; }
};

// The Python the tool runs: "python3" on PATH, else "python"; "python3" when
// neither is found (the run then reports that it could not start).
std::string FindPython();

}  // namespace pelmo::tools::builtin
