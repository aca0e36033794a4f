/*
 * Checks config text by decoding it as one layer and returns the first problem as a message for
 * the user, or an empty string when there is none. The structure check runs from decoding errors
 * to provider entries to the default provider, so later steps can rely on a decoded config with
 * named entries.
 */
#include "pkg/config/check.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/config/decode.h"
#include "pkg/textutil/quote.h"

namespace pelmo::config {

errs::Result<Config> DecodeLayer(std::string_view text) { return detail::DecodeText(text, "content"); }

std::string TOMLProblem(std::string_view text) {
  auto cfg = DecodeLayer(text);
  return cfg ? std::string() : cfg.error().Text();
}

std::string StructureProblem(std::string_view text, bool providers_required) {
  auto cfg = DecodeLayer(text);
  if (!cfg) return cfg.error().Text();
  for (const auto& p : cfg->providers) {
    if (p.name.empty()) return "存在 name 为空的 [[providers]] 条目";
  }
  // An entry the next start would not use (a misspelt key in it).
  for (const auto& p : cfg->providers) {
    if (!p.unusable.empty()) return p.unusable;
  }
  // Without providers_required, a layer with no providers passes.
  if (providers_required && cfg->providers.empty()) return "全局配置没有任何 [[providers]]——agent 无法连接任何模型";
  const std::string& def = cfg->agent.default_provider;
  // The default is checked only when this text lists providers itself; otherwise there is nothing
  // here to compare it with.
  if (!def.empty() && !cfg->providers.empty() &&
      std::none_of(cfg->providers.begin(), cfg->providers.end(), [&](const auto& p) { return p.name == def; })) {
    return fmt::format("agent.default_provider={} 不在本文件的 [[providers]] 列表里", textutil::Quote(def));
  }
  return "";
}

}  // namespace pelmo::config
