// The tools of one session (or of one sub-agent) by name, and which of them
// the model may see in a given agent mode.
//
// Mode test: an empty mode means "primary"; in mode "worker" a non-empty
// whitelist decides alone (the tools' own modes are not consulted), and so
// do the tools' declared worker defaults (ToolFacts::worker_default) once
// ApplyConfig was given no whitelist, or both together for a whitelist
// that only narrows the declared ones; otherwise a tool with no modes is
// offered everywhere and any other only in a mode it lists (exact,
// case-sensitive), except that in mode "plan" a tool declaring itself
// mutating (HasSafety) is offered only when it lists "plan". Disabled names are never found and never
// listed; hidden names (MarkHidden, or a HiddenTool answering true) are left
// out of List and SchemaFor but found by Get and listed by ListAll.
//
// Safe for concurrent use: the setters take the lock exclusively, the
// readers share it. Nothing is ever removed.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/llm/types.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the tool under its Name(), replacing a tool of that name.
  // REQUIRES: tool is not null.
  void Register(std::shared_ptr<Tool> tool);
  // Adds names to the disabled set (before or after their registration).
  void Disable(const std::vector<std::string>& names);
  // Adds names to the hidden set.
  void MarkHidden(const std::vector<std::string>& names);
  // Replaces the worker whitelist; an empty list turns it off (each tool's
  // own modes then decide).
  void SetWorkerWhitelist(const std::vector<std::string>& names);
  // Disable with tools.disabled; then SetWorkerWhitelist with
  // tools.worker_whitelist when it names tools, else worker mode offers the
  // tools that declare worker_default (those registered later too); with
  // tools.worker_whitelist_narrows, only the declared tools the list names:
  // what a session's registry starts with.
  void ApplyConfig(const config::ToolsConfig& cfg);

  // The tool of that name; nullptr when unknown or disabled. Hidden tools are found.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // The facts of the tool of that name, disabled and hidden ones included
  // (a saved history may show calls of a tool disabled since); the defaults
  // of ToolFacts for a name no tool has.
  ToolFacts FactsOf(std::string_view name) const;
  // The tools offered in the mode, hidden ones left out, sorted by name.
  std::vector<std::shared_ptr<Tool>> List(std::string_view mode) const;
  // Like List with the hidden tools included.
  std::vector<std::shared_ptr<Tool>> ListAll(std::string_view mode) const;
  // The names of the tools whose facts satisfy pred, in every mode, hidden
  // ones included and disabled ones not, sorted.
  std::vector<std::string> NamesWhere(const std::function<bool(const ToolFacts&)>& pred) const;
  // Name, description and input schema of every tool of List(mode), in order:
  // what the model is offered.
  std::vector<llm::ToolSchema> SchemaFor(std::string_view mode) const;

 private:
  void SetWorkerTools(const std::vector<std::string>& names, bool declared);
  std::vector<std::shared_ptr<Tool>> Listing(std::string_view mode, bool include_hidden) const;
  bool AllowedInMode(const Tool& tool, const std::string& name, std::string_view mode) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
  std::set<std::string, std::less<>> disabled_;
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> worker_whitelist_;
  // Worker mode follows the declared worker defaults (those of them in
  // worker_whitelist_ when it is not empty).
  bool worker_declared_ = false;
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

// The per-tool cold-stub threshold of the named tool, read as
// ToolFacts::cold_stub_threshold is: the entry of `configured`
// (compression.cold_stub_thresholds_by_tool) when that table has entries,
// 0 for a name it lacks; else what the tool declares.
int64_t ColdStubThresholdOf(const Registry& reg, const std::map<std::string, int64_t>& configured,
                            std::string_view name);

}  // namespace pelmo::tools
