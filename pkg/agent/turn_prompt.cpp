// The per-turn inputs of the model request: system prompt, turn envelope
// and reasoning request.
#include "pkg/agent/agent.h"

namespace pelmo::agent {

Agent::TurnPrompt Agent::PrepareTurnPrompt(const kit::Context&, const Input&, const ModelSelection&) {
  TurnPrompt p;
  p.system = opts_.project_instructions;
  return p;
}

}  // namespace pelmo::agent
