// The program's chat providers, put into the process-wide factory table of
// pkg/llm.
#pragma once

namespace pelmo::providers {

// Registers the factories of "anthropic", "openai_chat", "openai_responses"
// and "mock" (replacing any registered under those words). The entry points
// call it once at start-up, before any Registry is built; calling it again is
// harmless. Safe for concurrent use.
void RegisterAll();

}  // namespace pelmo::providers
