// The context-window policy bound to an agent, and the project-instruction
// summary it runs on a task of its own.
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/agent/oneshot_calls.h"
#include "pkg/instructions/instructions.h"

namespace pelmo::agent {

int64_t Agent::ContextWindow() const {
  const ModelSelection sel = CurrentModelSelection();
  return ResolveContextWindowSource(opts_.config.get(), sel.provider, sel.model).tokens;
}

errs::Result<ContextWindowAnswer> Agent::SetModelContextWindow(const std::string& provider, const std::string& model,
                                                               int64_t tokens) {
  // The shared list has its own process-wide lock (model_overrides.h), which
  // also keeps the other agents' readers out while it changes.
  return agent::SetModelContextWindow(opts_.config.get(), provider, model, tokens);
}

void Agent::StartInstructionSummary() {
  if (opts_.instructions_raw.empty() || opts_.instructions_cache_file.empty()) return;
  if (!opts_.config->compression.enable) return;
  // The task keeps what it reads alive itself and never touches the agent,
  // so the agent may go while it runs (its destructor cancels and joins).
  auto reg = opts_.llm_reg;
  auto cfg = opts_.config;
  OneShotEnv env = MakeOneShotEnv();
  tasks_.Start([reg, cfg, env, raw = opts_.instructions_raw,
                cache = opts_.instructions_cache_file](const kit::Context& ctx) {
    auto summarise = [&](const kit::Context& c, const std::string& system, const std::string& user,
                         int64_t max_tokens) { return agent::CallSummaryModelLLM(c, env, system, user, max_tokens); };
    // Failures are logged by SummariseAndCache; the next session tries again.
    (void)instructions::SummariseAndCache(ctx, raw, cache, summarise);
  });
}

}  // namespace pelmo::agent
