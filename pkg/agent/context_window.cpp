/*
 * Answers how many tokens a model's context window holds by trying three sources in turn: the
 * configured entry for the provider and model, a table of name prefixes, and a fixed default. Each
 * answer also names the source that gave it. Setting a window checks its input, edits or extends
 * the configured list, and then runs the same look-up, so the caller gets the look-up's answer
 * rather than an echo of its argument.
 */
#include "pkg/agent/context_window.h"

#include <fmt/format.h>

#include "pkg/config/model_overrides.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

// Prefixes must be written in lower case, because only the model name is folded before the two are
// compared.
struct PrefixWindow {
  std::string_view prefix;
  int64_t tokens;
};

// Searched in order, first prefix wins: longer, more specific prefixes stand
// before the family prefix they share ("qwen-long" before "qwen-").
constexpr PrefixWindow kBuiltinWindows[] = {
    {"claude-opus-4", 1000000},
    {"claude-sonnet-4-7", 1000000},
    {"claude-sonnet-4-6", 200000},
    {"claude-sonnet", 200000},
    {"claude-haiku", 200000},
    {"claude-", 200000},
    {"gpt-5", 400000},
    {"gpt-4.1", 1000000},
    {"gpt-4o", 128000},
    {"gpt-4-turbo", 128000},
    {"gpt-3.5", 16000},
    {"gpt-", 128000},
    {"o1-", 200000},
    {"o3-", 200000},
    {"o4-", 200000},
    {"ds-deepseek-v4", 1000000},
    {"deepseek-v4", 1000000},
    {"deepseek-v3", 64000},
    {"deepseek-r1", 64000},
    {"deepseek-", 128000},
    {"xmcdpl-mimo-v2.5", 1000000},
    {"xmcdpl-mimo", 256000},
    {"mimo-v2", 256000},
    {"mimo-", 256000},
    {"qwen3-coder", 131000},
    {"qwen3.6", 1000000},
    {"qwen3.5", 131000},
    {"qwen3", 131000},
    {"qwen2.5", 131000},
    {"qwen-long", 10000000},
    {"qwen-max", 32000},
    {"qwen-", 131000},
    {"qwq-", 131000},
    {"alcdpl-qwen", 1000000},
    {"alcdpl-glm", 256000},
    {"glm-5", 256000},
    {"glm-4", 128000},
    {"glm-", 128000},
    {"kimicdpl-kimi", 256000},
    {"alcdpl-kimi", 256000},
    {"kimi-", 256000},
    {"mimxcdpl-minimax-m2.7-highspeed", 200000},
    {"mimxcdpl-minimax", 200000},
    {"minimax-", 256000},
    {"mock", 8192},
};

}  // namespace

int64_t BuiltinContextWindow(std::string_view model) {
  std::string lower = textutil::ToLower(model);
  // The match is anchored at the start of the name and the first hit ends the search:
  // "gpt-4o-mini" passes the gpt-5 and gpt-4.1 rows and stops at "gpt-4o" with 128000.
  for (const auto& row : kBuiltinWindows) {
    if (std::string_view(lower).starts_with(row.prefix)) return row.tokens;
  }
  return 0;
}

ContextWindowAnswer ResolveContextWindowSource(const config::Config* cfg, std::string_view provider,
                                               std::string_view model) {
  if (cfg && !model.empty()) {
    // A matching entry without a window does not end the search.
    auto m = config::FindModelOverride(*cfg, provider, model);
    if (m && m->context_window > 0) return {m->context_window, kWindowFromConfig};
  }
  if (!model.empty()) {
    // A count of 0 means that no row matched, so it must fall through to the default instead of
    // being returned.
    if (int64_t tokens = BuiltinContextWindow(model); tokens > 0) return {tokens, kWindowFromBuiltin};
  }
  return {kDefaultContextWindow, kWindowFromDefault};
}

errs::Result<ContextWindowAnswer> SetModelContextWindow(config::Config* cfg, std::string_view provider,
                                                        std::string_view model, int64_t tokens) {
  if (model.empty()) return errs::Fail("模型名为空，无法设置上下文窗口");
  if (tokens <= 0) return errs::Fail(fmt::format("上下文窗口必须是正整数 token 数，收到 {}", tokens));
  if (!cfg) return errs::Fail("set context window: no configuration");
  config::UpdateModelOverrides(*cfg, [&](std::vector<config::ModelOverride>& models) {
    // Names are compared exactly, case included, and an entry without a provider matches under
    // every provider. Only the first match changes; returning from the loop keeps the append below
    // from adding a second entry.
    for (auto& m : models) {
      if (m.name == model && (m.provider.empty() || m.provider == provider)) {
        m.context_window = tokens;
        return;
      }
    }
    config::ModelOverride added;
    added.name = std::string(model);
    added.provider = std::string(provider);
    added.context_window = tokens;
    models.push_back(std::move(added));
  });
  return ResolveContextWindowSource(cfg, provider, model);
}

}  // namespace pelmo::agent
