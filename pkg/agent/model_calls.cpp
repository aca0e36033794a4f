// The one-shot model calls and the context-window policy bound to an agent,
// for its tools, its front ends and its own background work (the
// project-instruction summary).
#include <memory>
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/agent/oneshot_calls.h"
#include "pkg/instructions/instructions.h"

namespace pelmo::agent {

OneShotEnv Agent::ModelCallEnv() const {
  OneShotEnv env;
  env.registry = opts_.llm_reg.get();
  env.cfg = opts_.config.get();
  const ModelSelection sel = CurrentModelSelection();
  env.main_provider = sel.provider;
  env.main_model = sel.model;
  // Vendors group a sub-agent's calls under the session it works for.
  if (!sub_agent_id_.empty()) {
    env.session_id = parent_session_id_.empty() ? SessionID() : parent_session_id_;
    env.sub_id = sub_agent_id_;
  } else {
    env.session_id = SessionID();
  }
  return env;
}

errs::Result<std::string> Agent::CallSubAgentLLM(const kit::Context& ctx, const std::string& system,
                                                 const std::string& user, int64_t max_tokens) const {
  return agent::CallSubAgentLLM(ctx, ModelCallEnv(), system, user, max_tokens);
}

errs::Result<std::string> Agent::CallSummaryModelLLM(const kit::Context& ctx, const std::string& system,
                                                     const std::string& user, int64_t max_tokens) const {
  return agent::CallSummaryModelLLM(ctx, ModelCallEnv(), system, user, max_tokens);
}

errs::Result<std::string> Agent::CallVisionModelLLM(const kit::Context& ctx, const std::string& system,
                                                    const std::string& user,
                                                    const std::vector<tools::ImageInput>& images,
                                                    int64_t max_tokens) const {
  return agent::CallVisionModelLLM(ctx, ModelCallEnv(), system, user, images, max_tokens);
}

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

void Agent::AttachModelCalls(tools::ExecEnv& env) {
  // The hooks may be kept by a tool past the agent's life (a background
  // job): they hold the agent weakly and fail once it is gone.
  std::weak_ptr<const Agent> weak = weak_from_this();
  auto gone = [] { return errs::Fail(errs::Errorf("agent closed")); };
  env.sub_agent_llm = [weak, gone](const kit::Context& ctx, const std::string& system, const std::string& user,
                                   int64_t max_tokens) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return gone();
    return self->CallSubAgentLLM(ctx, system, user, max_tokens);
  };
  env.summary_model_llm = [weak, gone](const kit::Context& ctx, const std::string& system, const std::string& user,
                                       int64_t max_tokens) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return gone();
    return self->CallSummaryModelLLM(ctx, system, user, max_tokens);
  };
  env.vision_model_llm = [weak, gone](const kit::Context& ctx, const std::string& system, const std::string& user,
                                      const std::vector<tools::ImageInput>& images,
                                      int64_t max_tokens) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return gone();
    return self->CallVisionModelLLM(ctx, system, user, images, max_tokens);
  };
}

void Agent::StartInstructionSummary() {
  if (opts_.instructions_raw.empty() || opts_.instructions_cache_file.empty()) return;
  if (!opts_.config->compression.enable) return;
  // The task keeps what it reads alive itself and never touches the agent,
  // so the agent may go while it runs (its destructor cancels and joins).
  auto reg = opts_.llm_reg;
  auto cfg = opts_.config;
  OneShotEnv env = ModelCallEnv();
  tasks_.Start([reg, cfg, env, raw = opts_.instructions_raw,
                cache = opts_.instructions_cache_file](const kit::Context& ctx) {
    auto summarise = [&](const kit::Context& c, const std::string& system, const std::string& user,
                         int64_t max_tokens) { return agent::CallSummaryModelLLM(c, env, system, user, max_tokens); };
    // Failures are logged by SummariseAndCache; the next session tries again.
    (void)instructions::SummariseAndCache(ctx, raw, cache, summarise);
  });
}

}  // namespace pelmo::agent
