// browser_task: hands a whole multi-step browser job to a sub-agent that
// drives the browser through the operation façades (browser_tools.h) and
// returns only its final text. The browser lives in the backend server and
// keeps its page between calls, so a halted run can be resumed.
//
// One browser, one driver: a tool object owns the lock of the browser behind
// its façades, and a call takes it before its sub-agent starts. The lock is
// handed to the runner as the request's hold, so it is let go when the
// sub-agent's turn ends, also when the sub-agent was moved to the background
// at the time limit and goes on driving the browser there. A second call
// waits for it, at most busy_wait (a sub-agent in the background may drive
// the browser for many minutes: the model is then told to wait for that
// task), or gives up when its own context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr int64_t kBrowserTaskDefaultMaxSteps = 99;
inline constexpr std::chrono::seconds kBrowserBusyWait{60};
inline constexpr char kBrowserBusyText[] =
    "the browser is busy: another browser sub-agent is still driving it (one moved to the background shows in "
    "bash_background_list). Wait for it to finish with bash_background_query, then call browser_task again.";

// Safe for concurrent use.
class BrowserTaskTool : public Tool {
 public:
  // allowed_ops: the façade names in operation-table order.
  explicit BrowserTaskTool(std::vector<std::string> allowed_ops,
                           std::chrono::milliseconds busy_wait = kBrowserBusyWait);
  ~BrowserTaskTool() override;
  BrowserTaskTool(const BrowserTaskTool&) = delete;
  BrowserTaskTool& operator=(const BrowserTaskTool&) = delete;

  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "browser_task"; }

  const std::vector<std::string>& AllowedOps() const { return allowed_ops_; }

 private:
  struct BrowserLock;
  std::vector<std::string> allowed_ops_;
  std::chrono::milliseconds busy_wait_;
  std::shared_ptr<BrowserLock> lock_;  // shared with the holds given out
};

std::shared_ptr<BrowserTaskTool> NewBrowserTaskTool(std::vector<std::string> allowed_ops);

// The sub-agent's prompt.
std::string BuildBrowserTaskPrompt(const std::string& intent, const std::string& success_criteria,
                                   const std::string& continuation, const std::vector<std::string>& allowed_ops);
// The advice for a run that hit its step cap, from the status tag of the
// report: the last line that starts with "[status" (the prompt asks for the
// tag on the first line of the final reply, which comes last in the report),
// else the first non-blank line.
std::string DecideHaltContinuation(const std::string& report);

}  // namespace pelmo::tools::builtin
