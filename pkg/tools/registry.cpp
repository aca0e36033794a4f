#include "pkg/tools/registry.h"

#include <algorithm>
#include <mutex>

namespace pelmo::tools {

void Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void Registry::Disable(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  disabled_.insert(names.begin(), names.end());
}

void Registry::MarkHidden(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  hidden_.insert(names.begin(), names.end());
}

void Registry::SetWorkerWhitelist(const std::vector<std::string>& names) { SetWorkerTools(names, false); }

void Registry::ApplyConfig(const config::ToolsConfig& cfg) {
  Disable(cfg.disabled);
  // No list of the user's: the tools say which of them a worker gets, and
  // a project's list can only take some of those away.
  SetWorkerTools(cfg.worker_whitelist, cfg.worker_whitelist.empty() || cfg.worker_whitelist_narrows);
}

void Registry::SetWorkerTools(const std::vector<std::string>& names, bool declared) {
  std::unique_lock lock(mu_);
  worker_whitelist_.clear();
  worker_whitelist_.insert(names.begin(), names.end());
  worker_declared_ = declared;
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (disabled_.count(name) != 0) return nullptr;
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

ToolFacts Registry::FactsOf(std::string_view name) const {
  std::shared_ptr<Tool> tool;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return {};
    tool = it->second;
  }
  // Outside the lock: a tool's own code never runs under the registry's.
  return tool->Facts();
}

bool Registry::AllowedInMode(const Tool& tool, const std::string& name, std::string_view mode) const {
  if (mode.empty()) mode = kModePrimary;
  if (mode == kModeWorker && !worker_whitelist_.empty() && worker_whitelist_.count(name) == 0) return false;
  if (mode == kModeWorker && worker_declared_) return tool.Facts().worker_default;
  if (mode == kModeWorker && !worker_whitelist_.empty()) return true;
  const std::vector<std::string> modes = tool.Modes();
  const bool named = std::find(modes.begin(), modes.end(), mode) != modes.end();
  // Plan mode promises that nothing is written: a tool that says it changes
  // things runs there only when it names plan mode itself, never because it
  // is offered in every mode (a hidden one is still reachable by name).
  if (mode == kModePlan && !named) {
    const auto* declared = dynamic_cast<const HasSafety*>(&tool);
    if (declared != nullptr && declared->GetSafety() == Safety::kMutating) return false;
  }
  return modes.empty() || named;
}

std::vector<std::shared_ptr<Tool>> Registry::Listing(std::string_view mode, bool include_hidden) const {
  std::vector<std::shared_ptr<Tool>> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, tool] : tools_) {
    if (disabled_.count(name) != 0) continue;
    if (!AllowedInMode(*tool, name, mode)) continue;
    if (!include_hidden) {
      if (hidden_.count(name) != 0) continue;
      const auto* hidden = dynamic_cast<const HiddenTool*>(tool.get());
      if (hidden != nullptr && hidden->HiddenInListing()) continue;
    }
    out.push_back(tool);
  }
  // The map is keyed by name, so `out` is already in ascending byte order.
  return out;
}

std::vector<std::shared_ptr<Tool>> Registry::List(std::string_view mode) const { return Listing(mode, false); }

std::vector<std::shared_ptr<Tool>> Registry::ListAll(std::string_view mode) const { return Listing(mode, true); }

std::vector<std::string> Registry::NamesWhere(const std::function<bool(const ToolFacts&)>& pred) const {
  std::vector<std::pair<std::string, std::shared_ptr<Tool>>> enabled;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, tool] : tools_) {
      if (disabled_.count(name) == 0) enabled.emplace_back(name, tool);
    }
  }
  // Outside the lock, as in FactsOf; the map's order is the name order.
  std::vector<std::string> out;
  for (const auto& [name, tool] : enabled) {
    if (pred(tool->Facts())) out.push_back(name);
  }
  return out;
}

std::vector<llm::ToolSchema> Registry::SchemaFor(std::string_view mode) const {
  std::vector<llm::ToolSchema> out;
  for (const auto& tool : List(mode)) {
    out.push_back(llm::ToolSchema{tool->Name(), tool->Description(), tool->InputSchema()});
  }
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

int64_t ColdStubThresholdOf(const Registry& reg, const std::map<std::string, int64_t>& configured,
                            std::string_view name) {
  // A table of the user's replaces the declarations whole, as it replaced
  // the built-in table before the tools declared their own.
  if (!configured.empty()) {
    auto it = configured.find(std::string(name));
    return it == configured.end() ? 0 : it->second;
  }
  return reg.FactsOf(name).cold_stub_threshold;
}

}  // namespace pelmo::tools
