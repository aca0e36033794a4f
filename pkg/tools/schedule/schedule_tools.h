// schedule_wakeup and schedule_cancel: the model schedules its own future
// turns on the front end's scheduler of timed prompts (a one-shot wake-up or
// a persistent watch for the current session) and cancels scheduled tasks by
// id. Persistent watches are the user's to end: schedule_cancel refuses them.
//
// Stateless; the scheduler is reached through ExecEnv::scheduler_get on every
// call. An environment without that accessor (one-shot mode, the HTTP API)
// answers that the tools are not available there; one whose accessor gives
// nullptr (the front end's scheduler could not be made) that the scheduler is
// not initialized.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr int64_t kWakeupMinDelaySeconds = 60;
inline constexpr int64_t kWakeupMaxDelaySeconds = 86400;
// One-shot prompts shorter than this get a warning in the answer.
inline constexpr size_t kWakeupShortPromptBytes = 150;

class ScheduleWakeupTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "schedule_wakeup"; }
  ToolFacts Facts() const override;
  Safety GetSafety() const override { return Safety::kBackground; }
};

class ScheduleCancelTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "schedule_cancel"; }
  ToolFacts Facts() const override;
  Safety GetSafety() const override { return Safety::kBackground; }
};

}  // namespace pelmo::tools::builtin
