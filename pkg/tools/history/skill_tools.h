// skill_list and skill_view: the model's way into the skills catalog. Both
// are stateless and reach the catalog only through ExecEnv::skills_get;
// skill_view also activates the skill it shows, so it is in the next turn's
// prompt in full.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

class SkillListTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModePlan}; }
  std::string Name() const override { return "skill_list"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead, .task_worker_default = true}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

class SkillViewTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModePlan}; }
  std::string Name() const override { return "skill_view"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead, .task_worker_default = true}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

}  // namespace pelmo::tools::builtin
