// The system prompt and turn envelope of a turn, built once and reused by
// every step.
#include "pkg/agent/agent.h"
#include "pkg/prompt/prompt.h"

namespace pelmo::agent {

Agent::TurnPrompt Agent::PrepareTurnPrompt(const kit::Context& ctx, const ModelSelection& sel, const TurnState* turn) {
  prompt::BuildInput in;
  in.mode = sel.mode;
  in.cwd = opts_.cwd;
  // in.user_input stays empty: neither builder reads it, and a large piped
  // input would be copied here for nothing.
  in.background_tasks = ReviewBackgroundTasks(ctx);
  in.project_instructions = opts_.project_instructions;
  in.shell_name = opts_.shell_name;
  in.pins = pins_->Render();
  SkillSections skills = CurrentSkillSections();
  in.always_on_skills = std::move(skills.always_on);
  in.activated_skills = std::move(skills.activated);
  in.skill_index = std::move(skills.index);
  in.compact_brief = context_.CompactBrief();
  FillMemoryPrompt(ctx, turn, in);
  {
    std::lock_guard<std::mutex> lock(mu_);
    in.user_goal = user_goal_;
    in.persona_soul = profile_.soul;
    in.persona_name = profile_.name;
  }
  TurnPrompt p;
  p.system = prompt::Build(in);
  p.envelope = prompt::BuildTurnEnvelope(std::move(in));
  return p;
}

}  // namespace pelmo::agent
