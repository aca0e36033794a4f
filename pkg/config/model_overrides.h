// Access to the [[models]] list of a Config that is shared by several agents
// of one process (the ACP server runs one agent per protocol session).
//
// That list is the one part of the configuration that changes while the
// program runs: an agent may set a model's context window in it. So every
// read of Config::models that can run while agents exist goes through the
// functions below, which hold one process-wide reader-writer lock; readers get
// copies, never references into the list. A Config that is not yet shared
// (being loaded or built in a test) may be used directly.
//
// Everything here is safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"

namespace pelmo::config {

// The first entry whose name equals model exactly (case counts) and whose
// provider is empty or equals provider; nullopt when there is none or model
// is empty. A copy, taken under the shared lock.
std::optional<ModelOverride> FindModelOverride(const Config& cfg, std::string_view provider,
                                               std::string_view model);

// A copy of the whole list, taken under the shared lock.
std::vector<ModelOverride> ModelOverridesSnapshot(const Config& cfg);

// Runs fn on the list under the exclusive lock. fn must not call back into
// this file (the lock is not re-entrant).
void UpdateModelOverrides(Config& cfg, const std::function<void(std::vector<ModelOverride>&)>& fn);

// A deep copy of the configuration, its model list read under the shared
// lock: the way to copy a Config that agents may be changing.
Config CopyShared(const Config& cfg);

}  // namespace pelmo::config
