// Questions about configured providers and models; none of them change the
// configuration.
#include <algorithm>
#include <set>

#include "pkg/config/config.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config {
namespace {

// Exact, case-sensitive comparison. An empty list holds nothing here, so callers for which an
// empty list means "no limit" have to test for that first.
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The result points into cfg.providers, so it is good only until that vector changes. With two
// entries of one name the first wins, which is what ProviderLabel, IsProviderName and
// ResolveSessionModel go by; ProviderForModel and ProviderServesModel scan the later entries too.
const ProviderConfig* FirstProviderNamed(const Config& cfg, std::string_view name) {
  for (const auto& p : cfg.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// Entries come out in provider order, then in the order of each provider's own list. A provider
// without a models list adds nothing here, although ProviderHasModel accepts any model for it.
std::vector<ModelEntry> Config::VisibleModels() const {
  const auto& allowed = agent.available_models;
  std::vector<ModelEntry> out;
  // Provider and model joined by a NUL byte, which neither can contain.
  std::set<std::string, std::less<>> seen;
  for (const auto& p : providers) {
    for (const auto& m : p.models) {
      if (!allowed.empty() && !Contains(allowed, m) && m != agent.default_model) continue;
      std::string key = p.name;
      key.push_back('\0');
      key += m;
      // insert reports false for a pair already offered, so the first entry's label and type are
      // the ones shown.
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back(ModelEntry{p.name, p.label.empty() ? p.name : p.label, p.type, m});
    }
  }
  return out;
}

ModelRef Config::SplitModelRef(std::string_view ref) const {
  std::string_view trimmed = textutil::TrimSpace(ref);
  size_t slash = trimmed.find('/');
  // Testing slash > 0 keeps "/x" whole. Only the first slash splits, and "p/" gives provider "p"
  // with an empty model, which callers must expect.
  if (slash != std::string_view::npos && slash > 0 && IsProviderName(trimmed.substr(0, slash))) {
    return ModelRef{std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
  }
  return ModelRef{"", std::string(trimmed)};
}

// The exact pass runs first, so that "gpt-4o" picks that model and is not ambiguous with
// "gpt-4o-mini". Otherwise a lone substring hit fills name, several fill candidates, and no hit
// leaves both empty.
ModelMatch Config::MatchModel(std::string_view query) const {
  std::string_view q = textutil::TrimSpace(query);
  if (q.empty()) return {};
  std::vector<ModelEntry> visible = VisibleModels();
  for (const auto& e : visible) {
    if (e.name == q) return ModelMatch{e.name, {}};
  }
  std::string lq = textutil::ToLower(q);
  ModelMatch result;
  for (auto& e : visible) {
    if (textutil::ToLower(e.name).find(lq) != std::string::npos) {
      result.candidates.push_back(std::move(e.name));
    }
  }
  if (result.candidates.size() == 1) {
    result.name = std::move(result.candidates.front());
    result.candidates.clear();
  }
  return result;
}

bool Config::ModelAllowed(std::string_view model) const {
  const auto& allowed = agent.available_models;
  return allowed.empty() || model == agent.default_model || Contains(allowed, model);
}

std::string Config::ProviderForModel(std::string_view model) const {
  for (const auto& p : providers) {
    if (Contains(p.models, model)) return p.name;
  }
  return {};
}

bool Config::ProviderServesModel(std::string_view provider, std::string_view model) const {
  for (const auto& p : providers) {
    if (p.name == provider && Contains(p.models, model)) return true;
  }
  return false;
}

std::string Config::ProviderLabel(std::string_view name) const {
  const ProviderConfig* p = FirstProviderNamed(*this, name);
  if (p == nullptr) return std::string(name);
  return p->label.empty() ? p->name : p->label;
}

bool Config::IsProviderName(std::string_view name) const {
  return FirstProviderNamed(*this, name) != nullptr;
}

bool ProviderHasModel(const ProviderConfig& provider, std::string_view model) {
  return provider.models.empty() || Contains(provider.models, model);
}

// An empty provider or model is filled from the defaults before the check. When the pair fails,
// both halves are replaced together, so a stored model never ends up with a provider it was not
// stored for. The default pair itself is returned unchecked.
SessionModel ResolveSessionModel(const Config& cfg, std::string_view provider,
                                 std::string_view model) {
  std::string p = provider.empty() ? cfg.agent.default_provider : std::string(provider);
  std::string m = model.empty() ? cfg.agent.default_model : std::string(model);
  if (!p.empty() && !m.empty()) {
    const ProviderConfig* found = FirstProviderNamed(cfg, p);
    if (found != nullptr && ProviderHasModel(*found, m)) {
      return SessionModel{std::move(p), std::move(m), false};
    }
  }
  return SessionModel{cfg.agent.default_provider, cfg.agent.default_model, true};
}

}  // namespace pelmo::config
