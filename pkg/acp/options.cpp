/*
 * Builds the lists a client chooses model, mode and reasoning effort from, and turns the text it
 * sends back into checked values. EntryRef gives the model choices and DisplayModelRef the same
 * "provider/model" form, so a displayed reference can equal one of the choices and be resolved
 * again by ResolveModelChange. The effort menu and ValidEffortLevel read one table, so a level
 * that is offered is also accepted. No state is kept between calls, and a refused mode or model
 * comes back as a failed result whose text names the rejected value.
 */
#include "pkg/acp/options.h"
#include "pkg/acp/wire.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/config/config.h"
#include "pkg/slash/table.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::acp {

using nlohmann::json;

// current_mode is passed on as given and not checked against the list, so the caller has to hand
// in a displayed mode, with "primary-bypass" already put together.
json ModesState(std::string_view current_mode) {
  json available = json::array();
  for (const auto& m : AvailableModes()) available.push_back(wire::ModeEntry(m.id, m.name, m.description));
  return wire::ModeState(std::string(current_mode), std::move(available));
}

// Undoes the split ResolveModeChange makes: "primary" with bypass reads "primary-bypass" again.
// "worker" with bypass stays "worker", as no mode id names that pair.
std::string DisplayedMode(std::string_view agent_mode, std::string_view perm_mode) {
  if (agent_mode == "primary" && perm_mode == kPermBypass) return "primary-bypass";
  return std::string(agent_mode);
}

namespace {

// Without a provider the slash is dropped too, so "m" stays "m" and does not become "/m".
std::string EntryRef(const std::string& provider, const std::string& model) {
  return provider.empty() ? model : provider + "/" + model;
}

struct EffortChoice {
  const char* value;
  const char* name;
  const char* description;
};
// The order is the order of the menu. Values must stay lower case, because ValidEffortLevel
// compares them with lowered input and a capital here would never match.
constexpr EffortChoice kEffortChoices[] = {
    {"off", "Off", "Disable thinking"},         {"low", "Low", "Minimal reasoning"},
    {"medium", "Medium", "Balanced reasoning"}, {"high", "High", "Deep reasoning"},
    {"xhigh", "X-High", "Extra deep reasoning"}, {"max", "Max", "Maximum reasoning budget"},
};

json Choice(const std::string& value, const std::string& name, const std::string& description) {
  json c = {{"value", value}, {"name", name}};
  if (!description.empty()) c["description"] = description;
  return c;
}

json SelectOption(const char* id, const char* name, const char* description, const char* category,
                          std::string_view current, json choices) {
  json o = {{"id", id}, {"name", name}};
  // The text must not be null, as its first character is read. An empty one leaves the key out
  // altogether, which the model option relies on.
  if (description[0] != '\0') o["description"] = description;
  o["category"] = category;
  o["type"] = "select";
  o["currentValue"] = std::string(current);
  o["options"] = std::move(choices);
  return o;
}

}  // namespace

std::string DisplayModelRef(const config::Config& cfg, std::string_view provider, std::string_view model) {
  std::string first;
  for (const auto& e : cfg.VisibleModels()) {
    if (e.name != model) continue;
    if (e.provider == provider) return EntryRef(e.provider, e.name);
    // Remembers only the first entry and keeps looking, since the exact provider may come later.
    // With "shared-1" under alpha and then beta, asking for beta returns beta/shared-1, while
    // asking for gamma falls back to alpha/shared-1.
    if (first.empty()) first = EntryRef(e.provider, e.name);
  }
  if (!first.empty()) return first;
  // Both parts are needed for the slash: a provider with an empty model gives "", not "alpha/".
  if (!provider.empty() && !model.empty()) return std::string(provider) + "/" + std::string(model);
  return std::string(model);
}

json BuildConfigOptions(const config::Config& cfg, std::string_view model_ref, std::string_view displayed_mode,
                                std::string_view effort) {
  json models = json::array();
  for (const auto& e : cfg.VisibleModels()) {
    // The value is built from the provider's name, which ResolveModelChange can look up; the label
    // appears only in the text shown to the user.
    models.push_back(Choice(EntryRef(e.provider, e.name), EntryRef(e.provider_label, e.name),
                            "Provider: " + e.provider_label));
  }
  json modes = json::array();
  for (const auto& m : AvailableModes()) modes.push_back(Choice(m.id, m.name, m.description));
  json efforts = json::array();
  for (const auto& c : kEffortChoices) efforts.push_back(Choice(c.value, c.name, c.description));

  json list = json::array();
  list.push_back(SelectOption("model", "Model", "", "model", model_ref, std::move(models)));
  list.push_back(SelectOption("mode", "Mode", "Agent operating mode — selects toolset + permissions", "mode",
                              displayed_mode, std::move(modes)));
  list.push_back(SelectOption("reasoning_effort", "Reasoning effort",
                              "Thinking level — translates to a token budget or reasoning_effort per provider",
                              "thought_level", effort, std::move(efforts)));
  return list;
}

bool ValidEffortLevel(std::string_view text) {
  std::string lower = textutil::ToLower(textutil::TrimSpace(text));
  for (const auto& c : kEffortChoices) {
    if (lower == c.value) return true;
  }
  // The prefix is looked for in the untrimmed text, so " raw:x" is refused although " low "
  // passes. What follows the four characters must hold more than blanks.
  std::string raw_lower = textutil::ToLower(text);
  if (raw_lower.rfind("raw:", 0) == 0 && !textutil::TrimSpace(std::string_view(text).substr(4)).empty()) return true;
  std::string_view trimmed = textutil::TrimSpace(text);
  // std::from_chars does not accept a leading plus, so it is taken off first: "+12" is read as 12.
  // A lone "+" leaves nothing and is refused.
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  if (trimmed.empty()) return false;
  long long n = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  if (ec == std::errc::result_out_of_range) {
    // Only digits after an optional sign reach here; a positive overflow is
    // still a (very large) positive number.
    return trimmed.front() != '-';
  }
  // The whole text must be consumed: "12abc" stops after 12 and "1.5" after 1, so both fail. "0"
  // and "-5" parse but are below 1.
  return ec == std::errc() && end == trimmed.data() + trimmed.size() && n >= 1;
}

std::string InvalidEffortMessage(std::string_view text) {
  return fmt::format("invalid reasoning_effort {} (supported: off, low, medium, high, xhigh, max, raw:<x>, <tokens>)",
                     textutil::Quote(text));
}

errs::Result<ModeChange> ResolveModeChange(std::string_view mode_id) {
  if (mode_id == "primary-bypass") return ModeChange{"primary", kPermBypass};
  if (mode_id == "primary") return ModeChange{"primary", kPermDefault};
  if (mode_id == "worker" || mode_id == "plan") return ModeChange{std::string(mode_id), ""};
  return errs::Fail(fmt::format("unsupported mode {} (use primary | primary-bypass | worker | plan)",
                                textutil::Quote(mode_id)));
}

errs::Result<ModelChange> ResolveModelChange(const config::Config& cfg, std::string_view text,
                                             std::string_view current_provider, std::string_view current_model) {
  std::string_view trimmed = textutil::TrimSpace(text);
  if (trimmed.empty()) return errs::Fail("model value required");
  config::ModelRef ref = cfg.SplitModelRef(trimmed);
  // With a provider named there is no fuzzy matching: the model must be listed exactly. Every
  // entry of that name is searched, so one that lacks the model does not hide another that has it.
  if (!ref.provider.empty()) {
    bool served = false;
    for (const auto& p : cfg.providers) {
      if (p.name != ref.provider) continue;
      for (const auto& m : p.models) served = served || m == ref.model;
    }
    if (!served) {
      return errs::Fail(fmt::format("provider {} does not serve model {}", textutil::Quote(ref.provider),
                                    textutil::Quote(ref.model)));
    }
    ModelChange c{ref.provider, ref.model, false};
    c.unchanged = ref.provider == current_provider && ref.model == current_model;
    return c;
  }
  std::string query(trimmed);
  // Cuts at the first colon only: "vendor:m-large" becomes "m-large", and "a:b:c" becomes "b:c".
  if (auto colon = query.find(':'); colon != std::string::npos) query = query.substr(colon + 1);
  config::ModelMatch match = cfg.MatchModel(query);
  // An empty name means no single match; the candidates then tell none from several.
  if (match.name.empty()) {
    if (match.candidates.empty()) return errs::Fail(fmt::format("no model matches {}", textutil::Quote(query)));
    return errs::Fail(fmt::format("ambiguous model {} (matches {}): {}", textutil::Quote(query),
                                  match.candidates.size(), fmt::join(match.candidates, ", ")));
  }
  ModelChange c{cfg.ProviderForModel(match.name), match.name, false};
  // With no provider found, the same model name is enough to count as unchanged.
  c.unchanged = c.model == current_model && (c.provider.empty() || c.provider == current_provider);
  return c;
}

std::vector<AvailableCommand> AvailableCommandList() {
  std::vector<AvailableCommand> out;
  for (auto& c : slash::AnnouncedCommands()) out.push_back({std::move(c.name), std::move(c.description)});
  return out;
}

json AvailableCommandsJSON() {
  json out = json::array();
  // nlohmann reads a list of pairs with string keys as an object, so each element becomes {"name":
  // ..., "description": ...}.
  for (const auto& c : AvailableCommandList()) out.push_back({{"name", c.name}, {"description", c.description}});
  return out;
}

}  // namespace pelmo::acp
