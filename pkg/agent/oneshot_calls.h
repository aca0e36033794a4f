// One-shot model calls: a single question answered by a model outside the
// conversation (a file summary, turn keywords, an image description). Three
// calls, each sending one user message and reading the streamed answer to
// its end; none keeps history or sets a time limit of its own (the caller's
// context bounds the call):
//
//   CallSubAgentLLM     the compression model (else the main selection), with
//                       configurable thinking and extra body; default 800 tokens
//   CallSummaryModelLLM the summary model, then its fallbacks, then the main
//                       selection; default 2000 tokens
//   CallVisionModelLLM  the vision model, then its fallbacks, then the main
//                       selection; default 1500 tokens
//
// The agent binds them to itself (its registry, configuration, current
// selection and session ids) and hands them to tools through ExecEnv.
// Safe for concurrent use: they read the configuration and registry only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::agent {

inline constexpr int64_t kSubAgentDefaultMaxTokens = 800;
inline constexpr int64_t kSummaryDefaultMaxTokens = 2000;
inline constexpr int64_t kVisionDefaultMaxTokens = 1500;

// What a one-shot call needs of the calling agent. The agent fills it on every
// call: main_provider and main_model read under its lock.
struct OneShotEnv {
  const llm::Registry* registry = nullptr;  // null: "llm registry not configured"
  const config::Config* cfg = nullptr;      // may be null
  std::string main_provider;  // the agent's current selection
  std::string main_model;
  // Sent as request headers: for a sub-agent the parent's session id when it
  // has one (else its own) and its sub-agent id; for any other agent its own
  // session id and no sub-agent id.
  std::string session_id;
  std::string sub_id;
};

// One candidate of a chain.
struct OneShotTarget {
  std::string provider;
  std::string model;

  // provider + "/" + model: a chain never holds one key twice.
  std::string Key() const { return provider + "/" + model; }
  bool operator==(const OneShotTarget&) const = default;
};

// "[main]", "main_model" or "[main_model]" (trimmed, any case): an entry of
// fallback_models that stands for the main selection.
bool IsMainModelToken(std::string_view entry);

// The answer with the cut-off notice for a reply that ended at max_tokens
// (three wordings: answer present; nothing at all; only blank reasoning of
// thinking_bytes bytes).
std::string AppendTruncationNotice(const std::string& answer, int64_t max_tokens, int64_t thinking_bytes);

// The candidates of the summary and vision chains, in the order they are
// tried. A fallback entry "name/rest" is model rest of provider name when a
// configured provider is called exactly name, else a model of the chain's
// primary provider; the vision chain is empty when no vision model is
// configured.
std::vector<OneShotTarget> SummaryCandidates(const OneShotEnv& env);
std::vector<OneShotTarget> VisionCandidates(const OneShotEnv& env);

// The three calls. max_tokens below 1 means the call's default.
errs::Result<std::string> CallSubAgentLLM(const kit::Context& ctx, const OneShotEnv& env,
                                          const std::string& system, const std::string& user,
                                          int64_t max_tokens);
errs::Result<std::string> CallSummaryModelLLM(const kit::Context& ctx, const OneShotEnv& env,
                                              const std::string& system, const std::string& user,
                                              int64_t max_tokens);
errs::Result<std::string> CallVisionModelLLM(const kit::Context& ctx, const OneShotEnv& env,
                                             const std::string& system, const std::string& user,
                                             const std::vector<tools::ImageInput>& images,
                                             int64_t max_tokens);

// One attempt against one candidate (exposed for the chains' tests).
errs::Result<std::string> SummaryChatOnce(const kit::Context& ctx, const OneShotEnv& env,
                                          const OneShotTarget& target, const std::string& system,
                                          const std::string& user, int64_t max_tokens);
errs::Result<std::string> VisionChatOnce(const kit::Context& ctx, const OneShotEnv& env,
                                         const OneShotTarget& target, const std::string& system,
                                         const std::string& user,
                                         const std::vector<tools::ImageInput>& images, int64_t max_tokens);

}  // namespace pelmo::agent
