// The bash tool: runs one short command line synchronously and answers with
// its exit code, duration and output. Destructive commands (a fixed table of
// patterns) are refused unless the model confirms them or the front end's
// permission gate already approved the call.
//
// Without a background driver the command runs through the native driver
// with a cap of 600 s and is killed with its whole process group when it
// outlives its time-out. With a background driver and a task registry it
// starts in the background driver, is waited for during a window as long as
// the time-out, and is left running as a registered background task
// ("promoted") when the window ends first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bgtask/bgtask.h"
#include "pkg/terminal/driver.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// The longest time-out a native (killing) run accepts.
inline constexpr int64_t kBashSyncCapSeconds = 600;

// The rule name of the first destructive pattern the command matches, or
// empty. Exported for the permission gate, which titles its question with it.
std::string CheckDestructiveCommand(std::string_view command);

// The guard every tool that hands the model's command line to a shell
// passes (bash, bash_background_start): the refusal to give the model when
// the command matches a destructive pattern and neither the model confirmed
// it (confirm_destructive) nor the front end's permission gate approved the
// call; empty when it may run.
std::optional<Result> HoldDestructiveCommand(const kit::Context& ctx, std::string_view command, bool confirmed);

// Holds shared references only; safe for concurrent calls once built.
class BashTool : public Tool {
 public:
  // driver: the synchronous runner (the native driver). default_timeout: used
  // when a call gives none.
  BashTool(std::shared_ptr<terminal::Driver> driver, std::chrono::nanoseconds default_timeout);

  // Attaches the background driver and registry for promotion; gives the same
  // tool. REQUIRES: called before the tool is shared or registered.
  BashTool& WithBackgroundPromote(std::shared_ptr<terminal::BackgroundDriver> bg_driver,
                                  std::shared_ptr<bgtask::Registry> bg_reg);

  std::string Description() const override;
  // Never an error return: every failure is an error Result.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  // timeout_seconds allows up to 600 without a background driver, 1800 with one.
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker}; }
  std::string Name() const override { return "bash"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kExecute, .task_worker_default = true, .cold_stub_threshold = 16384};
  }

 private:
  Result RunNative(const kit::Context& ctx, const std::string& command, const std::string& cwd,
                   std::chrono::nanoseconds timeout) const;
  Result RunBackground(const kit::Context& ctx, const std::string& command, const std::string& cwd,
                       std::chrono::nanoseconds timeout, const std::string& session_id) const;

  std::shared_ptr<terminal::Driver> driver_;
  std::chrono::nanoseconds default_timeout_;
  std::shared_ptr<terminal::BackgroundDriver> bg_driver_;
  std::shared_ptr<bgtask::Registry> bg_reg_;
};

// The tool over the driver with the 60-second default time-out.
std::shared_ptr<BashTool> NewBashTool(std::shared_ptr<terminal::Driver> driver);

}  // namespace pelmo::tools::builtin
