#include "pkg/config/project_models.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/config/config.h"
#include "pkg/platform/env.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config {
namespace fs = std::filesystem;
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

ProjectModels::ProjectModels(const Config& alone)
    : judged_(true), available_(alone.agent.available_models), default_model_(alone.agent.default_model) {
  // The provider the user's conversations go to: the one named as default
  // (the registry takes the name as given), else the first.
  std::string_view default_provider = alone.agent.default_provider;
  if (default_provider.empty() && !alone.providers.empty()) default_provider = alone.providers.front().name;
  for (const auto& p : alone.providers) {
    if (p.name.empty() || Contains(known_, p.name)) continue;
    known_.push_back(p.name);
    // The gateway entry the first-start template writes is the user's only
    // as their default: kept beside a provider of their own, it is the
    // public service they chose not to talk to.
    if (p.name != kFreeProviderName || p.name == default_provider) own_.push_back({p.name, p.models});
  }
  trusted_ = alone.projects.trusted;
}

const ProjectModels::Own* ProjectModels::OwnNamed(std::string_view name) const {
  for (const Own& o : own_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool ProjectModels::Provider(std::string_view name) const { return !judged_ || OwnNamed(name) != nullptr; }

ProjectModels::Split ProjectModels::SplitRef(std::string_view ref) const {
  const std::string_view trimmed = textutil::TrimSpace(ref);
  const size_t slash = trimmed.find('/');
  // The same split the fallback chain and the model pickers make: text
  // before the first "/" is a provider only when one of that name exists,
  // so "vendor/model" stays one model name of the provider it is used with.
  if (slash != std::string_view::npos && slash > 0 && Contains(known_, trimmed.substr(0, slash))) {
    return {std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
  }
  return {"", std::string(trimmed)};
}

bool ProjectModels::Reference(std::string_view ref) const {
  if (!judged_) return true;
  const Split s = SplitRef(ref);
  return s.provider.empty() || Provider(s.provider);
}

bool ProjectModels::Selection(std::string_view ref) const {
  if (!judged_) return true;
  if (!Reference(ref)) return false;
  const Split s = SplitRef(ref);
  if (s.model == default_model_) return true;
  if (!available_.empty() && !Contains(available_, s.model)) return false;
  const auto serves = [&](const Own& o) { return o.models.empty() || Contains(o.models, s.model); };
  if (!s.provider.empty()) return serves(*OwnNamed(s.provider));
  return std::any_of(own_.begin(), own_.end(), serves);
}

bool ProjectModels::Trusts(std::string_view folder) const {
  for (const auto& t : trusted_) {
    if (platform::RealEnv().CheckInside(std::string(folder), t)) return true;
  }
  return false;
}

std::string ProjectRefusal(std::string_view file, const std::vector<std::string>& keys) {
  return fmt::format(
      "{}: a project folder may not set {}; ignored (to apply them, add the project folder to [projects] trusted in "
      "your own config.toml)",
      file, fmt::join(keys, ", "));
}

}  // namespace pelmo::config
