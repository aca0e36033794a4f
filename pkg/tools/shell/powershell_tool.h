// The powershell tool: runs a script of the model's with pwsh, waits for it
// under a time limit, and answers with its status, duration and bounded
// output (command_script.h). It starts its interpreter itself rather than
// through a command driver.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Put before every script: UTF-8 output and errors that don't stop the script.
inline constexpr std::string_view kPowerShellPreamble =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;$OutputEncoding=[System.Text.Encoding]::UTF8;"
    "$ErrorActionPreference='Continue';\n";

// The PowerShell on PATH ("pwsh", then "powershell"); empty when none.
std::string FindPowerShell();

// True when the (trimmed) script can go on the command line with -Command:
// at most 256 bytes, ASCII only, no line break or backtick, and an even
// number of double and of single quotes. Every other script runs from a file.
bool PowerShellInlineSafe(std::string_view script);

// Immutable; safe for concurrent calls.
class PowerShellTool : public Tool {
 public:
  // binary_path: the interpreter; empty means "search PATH at every call".
  explicit PowerShellTool(std::string binary_path) : binary_path_(std::move(binary_path)) {}
  const std::string& binary_path() const { return binary_path_; }

  std::string Description() const override;
  // Never an error return. "invalid args: ...", "script required", "no
  // pwsh/powershell on PATH", "create temp file: ...", "write temp file: ..."
  // or the run's answer.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker}; }
  std::string Name() const override { return "powershell"; }
  ToolFacts Facts() const override { return {.task_worker_default = true, .cold_stub_threshold = 16384}; }

 private:
  std::string binary_path_;
};

// The tool over the PowerShell found on PATH; nullptr when there is none
// (the session then has no powershell tool).
std::shared_ptr<PowerShellTool> NewPowerShellTool();

}  // namespace pelmo::tools::builtin
