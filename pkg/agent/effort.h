// Effort policy: turns an agent's effort value ("medium", "x-high", "8000",
// "raw:adaptive", "off", ...) into the reasoning request of its next model
// call, for the agent's current provider and model.
//
// Where a level's value comes from, first match wins: the [[models]] entry
// of the model, the [[providers]] entry, the built-in free gateway (always
// "high"), the built-in table of the provider type.
//
// Pure functions of their arguments; the [[models]] list is read through
// config/model_overrides.h, so they are safe while other agents change it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/llm/types.h"

namespace pelmo::agent {

// "off", "low", "medium", "high", "xhigh", "max" for the accepted words
// (trimmed, any case; empty counts as "off"); empty for any other text.
std::string CanonicalLevel(std::string_view effort);

// enabled, and budget_tokens when the map type is "budget" (any case) and the
// trimmed value is a whole number above 0; else effort_level = value as given.
llm::ThinkingConfig BuildThinking(std::string_view map_type, std::string_view value);

// The built-in effort table of a provider type (lower-cased before the
// look-up); nullptr for types without one.
const config::EffortMap* BuiltinEffortMap(std::string_view provider_type);

// The `type` of the first [[providers]] entry named provider (exact); empty
// when there is none or cfg is null.
std::string ProviderType(const config::Config* cfg, std::string_view provider);

// The reasoning setting for one effort value; nullopt means the request
// carries none. cfg may be null.
std::optional<llm::ThinkingConfig> ResolveEffort(const config::Config* cfg, std::string_view provider,
                                                 std::string_view provider_type, std::string_view model,
                                                 std::string_view effort);

// What the agent sends: ResolveEffort for its provider's type, and when that
// gives nothing for an effort that is not "off" (unknown words included), the
// "medium" setting with the anthropic table. An empty effort counts as
// "medium". The caller reads provider, model and effort under its own lock.
std::optional<llm::ThinkingConfig> ThinkingConfigForEffort(const config::Config* cfg,
                                                           std::string_view provider,
                                                           std::string_view model,
                                                           std::string_view effort);

}  // namespace pelmo::agent
