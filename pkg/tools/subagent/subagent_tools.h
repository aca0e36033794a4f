// The tools that hand work to a sub-agent through the call's ExecEnv
// spawners: `task` (a worker with a broad tool set that runs a multi-step
// job) and `explore` (a read-only researcher). Both only validate the
// request, choose the child's model and tools, write its prompt and shape the
// answer; running the child belongs to the agent (pkg/agent/subagent.h).
//
// Both are stateless besides their construction fields and safe for
// concurrent use. Neither declares a safety class: a call never runs in a
// parallel batch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// The worker's tools when the call names none: the tools of reg that
// declare task_worker_default (disabled ones left out), by name. "task"
// never declares it, nor do explore, browser, external-agent, MCP, media,
// configuration or pseudo-console tools.
std::vector<std::string> DefaultWorkerTools(const Registry& reg);
// The explore sub-agent's fixed, read-only tools.
const std::vector<std::string>& ExploreTools();

class TaskTool : public Tool {
 public:
  // The [summary_model] provider and model (either may be empty), and the
  // registry the tool is offered from, whose declared worker defaults a call
  // that names no tools gets (none while it is unset or gone).
  TaskTool(std::string sub_provider, std::string sub_model, std::weak_ptr<const Registry> tools = {})
      : sub_provider_(std::move(sub_provider)), sub_model_(std::move(sub_model)), tools_(std::move(tools)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "task"; }

  // "summary" (any case, blanks around) gives the summary tier; anything
  // else two empty texts (the caller's model).
  std::pair<std::string, std::string> ResolveModel(std::string_view model) const;
  // Trimmed names without empty ones and "task", in order, duplicates kept;
  // an empty list gives DefaultWorkerTools of the tool's registry. A list
  // whose names were all dropped stays empty (the child then has only
  // view_detail).
  std::vector<std::string> ResolveAllowedTools(const std::vector<std::string>& tools) const;
  // The fixed working rules followed by the trimmed prompt.
  static std::string WorkerPrompt(std::string_view prompt);

 private:
  std::string sub_provider_;
  std::string sub_model_;
  std::weak_ptr<const Registry> tools_;
};

class ExploreTool : public Tool {
 public:
  ExploreTool(std::string sub_provider, std::string sub_model)
      : sub_provider_(std::move(sub_provider)), sub_model_(std::move(sub_model)) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "explore"; }

  // "main" (any case, blanks around) gives two empty texts (the caller's
  // model); anything else the summary tier.
  std::pair<std::string, std::string> ResolveModel(std::string_view model) const;

 private:
  std::string sub_provider_;
  std::string sub_model_;
};

// The explore sub-agent's task text; the focus and working-directory
// sections only when their (trimmed) values are not empty.
std::string BuildExplorePrompt(std::string_view intent, std::string_view focus_paths, std::string_view cwd);

std::shared_ptr<TaskTool> NewTaskTool(std::string sub_provider, std::string sub_model,
                                      std::weak_ptr<const Registry> tools = {});
std::shared_ptr<ExploreTool> NewExploreTool(std::string sub_provider, std::string sub_model);

}  // namespace pelmo::tools::builtin
