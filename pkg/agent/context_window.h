// Context-window policy: the size in tokens of a model's context window, from
// the configuration ([[models]] context_window), else a built-in table of
// model-name prefixes, else 200000; and the run-time change of one model's
// window that every agent sharing the configuration sees.
//
// The [[models]] list may be changed by one agent while others read it; all
// access goes through config/model_overrides.h, so every function here is
// safe for concurrent use on one shared Config.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"

namespace pelmo::agent {

inline constexpr int64_t kDefaultContextWindow = 200000;

// Where an answer came from.
inline constexpr char kWindowFromConfig[] = "config";
inline constexpr char kWindowFromBuiltin[] = "builtin";
inline constexpr char kWindowFromDefault[] = "default";

struct ContextWindowAnswer {
  int64_t tokens = 0;
  std::string source;  // kWindowFromConfig, kWindowFromBuiltin or kWindowFromDefault

  bool operator==(const ContextWindowAnswer&) const = default;
};

// The window of (provider, model). cfg may be null. Never fails: an unknown
// or empty model gets the default.
ContextWindowAnswer ResolveContextWindowSource(const config::Config* cfg, std::string_view provider,
                                               std::string_view model);

// The built-in table's answer for a model name (lower-cased before the
// look-up); 0 when no prefix matches.
int64_t BuiltinContextWindow(std::string_view model);

// Sets the window of the [[models]] entry matching (provider, model), or
// appends an entry {model, provider, tokens} when none matches, and gives the
// window that now applies. Errors, with nothing changed: an empty model
// ("模型名为空，无法设置上下文窗口"), tokens of 0 or less
// ("上下文窗口必须是正整数 token 数，收到 %d"), a null cfg.
// The change is in memory only.
errs::Result<ContextWindowAnswer> SetModelContextWindow(config::Config* cfg, std::string_view provider,
                                                        std::string_view model, int64_t tokens);

}  // namespace pelmo::agent
