// One lock for every Config of the process: the model list changes rarely (a
// user command), so a single reader-writer lock costs nothing and needs no
// per-Config state in a record that must stay a plain value.
#include "pkg/config/model_overrides.h"

#include <mutex>
#include <shared_mutex>

namespace pelmo::config {
namespace {

std::shared_mutex& ModelsMutex() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

std::optional<ModelOverride> FindModelOverride(const Config& cfg, std::string_view provider,
                                               std::string_view model) {
  if (model.empty()) return std::nullopt;
  std::shared_lock lock(ModelsMutex());
  for (const auto& m : cfg.models) {
    if (m.name == model && (m.provider.empty() || m.provider == provider)) return m;
  }
  return std::nullopt;
}

std::vector<ModelOverride> ModelOverridesSnapshot(const Config& cfg) {
  std::shared_lock lock(ModelsMutex());
  return cfg.models;
}

void UpdateModelOverrides(Config& cfg, const std::function<void(std::vector<ModelOverride>&)>& fn) {
  std::unique_lock lock(ModelsMutex());
  fn(cfg.models);
}

Config CopyShared(const Config& cfg) {
  std::shared_lock lock(ModelsMutex());
  return cfg;
}

}  // namespace pelmo::config
