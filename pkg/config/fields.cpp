#include "pkg/config/fields.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelmo::config::detail {
namespace {

// Whether a layer sets the value, by the member's type: Merge takes what
// a layer gives, and a value that sets nothing needs no permission.
bool Given(const std::string& v) { return !v.empty(); }
template <typename N>
  requires std::is_arithmetic_v<N>
bool Given(N v) {
  return v != 0;
}
template <typename T>
bool Given(const std::optional<T>& v) {
  return v.has_value();
}
template <typename T>
  requires requires(const T& t) { t.empty(); }
bool Given(const T& v) {
  return !v.empty();
}

// How a value a layer gives joins the earlier layers'.
void Merge(std::string& dst, std::string& src, ListRule) {
  if (Given(src)) dst = std::move(src);
}
template <typename N>
  requires std::is_arithmetic_v<N>
void Merge(N& dst, N& src, ListRule) {
  if (Given(src)) dst = src;
}
// A plain switch can only be turned on by a later layer.
void Merge(bool& dst, bool& src, ListRule) {
  if (Given(src)) dst = true;
}
template <typename T>
void Merge(std::optional<T>& dst, std::optional<T>& src, ListRule) {
  if (Given(src)) dst = std::move(src);
}
void Merge(std::vector<std::string>& dst, std::vector<std::string>& src, ListRule rule) {
  switch (rule) {
    case ListRule::kReplaceWhenGiven:
      if (Given(src)) dst = std::move(src);
      return;
    case ListRule::kAppend:
      for (auto& s : src) dst.push_back(std::move(s));
      return;
    case ListRule::kUnion:
      for (auto& s : src) {
        if (std::find(dst.begin(), dst.end(), s) == dst.end()) dst.push_back(std::move(s));
      }
      return;
  }
}
void Merge(std::map<std::string, std::string>& dst, std::map<std::string, std::string>& src, ListRule) {
  for (auto& [k, v] : src) dst[k] = std::move(v);
}
// Whole-table replacement: a layer's table drops the earlier one.
void Merge(std::map<std::string, int64_t>& dst, std::map<std::string, int64_t>& src, ListRule) {
  if (Given(src)) dst = std::move(src);
}
void Merge(JsonObject& dst, JsonObject& src, ListRule) {
  if (Given(src)) dst = std::move(src);
}

template <typename S>
void MergeFields(const Fields<S>& fields, S& dst, S& src) {
  for (const Field<S>& f : fields) {
    std::visit([&](auto member) { Merge(dst.*member, src.*member, f.list); }, f.member);
  }
}

// Entries of src join dst; one named like an earlier entry is combined with
// it by combine(earlier, later) instead.
template <typename T, typename Fn>
void MergeByName(std::vector<T>& dst, std::vector<T>& src, Fn&& combine) {
  for (auto& s : src) {
    const ptrdiff_t i = s.name.empty() ? -1 : IndexByName(dst, s.name);
    if (i < 0) {
      dst.push_back(std::move(s));
    } else {
      combine(dst[static_cast<size_t>(i)], s);
    }
  }
}

// Entries are identified by provider and name together; only a positive
// context window overrides.
void MergeModelOverrides(std::vector<ModelOverride>& dst, std::vector<ModelOverride>& src) {
  for (auto& m : src) {
    auto it = std::find_if(dst.begin(), dst.end(), [&](const ModelOverride& d) {
      return d.provider == m.provider && d.name == m.name;
    });
    if (it == dst.end()) {
      dst.push_back(std::move(m));
      continue;
    }
    if (m.effort.has_value()) it->effort = std::move(m.effort);
    if (m.context_window > 0) it->context_window = m.context_window;
  }
}

// How far a mode lets the agent go unasked; higher is stricter. A word
// this build does not know ranks as the default mode.
int ModeRank(std::string_view mode) {
  if (mode == "plan") return 3;
  if (mode == "worker") return 2;
  if (mode == "primary-bypass") return 0;
  return 1;
}

bool KnownMode(std::string_view mode) { return mode == "primary" || mode == "worker" || mode == "plan"; }

// The built-in gateway is the user's default only while they have no
// provider of their own.
bool UserProvider(const Config& user, std::string_view name) {
  return user.IsProviderName(name) || (name == kFreeProviderName && user.providers.empty());
}

// A model reference with a provider part names one of the user's
// providers; one without is a model of the provider it is used with. Any
// text before a "/" counts as a provider part here, so a project cannot
// reach a provider that only the later built-in steps add.
bool UserModelRef(const Config& user, std::string_view ref) {
  const size_t slash = ref.find('/');
  return slash == std::string_view::npos || UserProvider(user, ref.substr(0, slash));
}

bool UserModels(const Config& user, const std::vector<std::string>& refs) {
  return std::all_of(refs.begin(), refs.end(), [&](const std::string& r) { return UserModelRef(user, r); });
}

// Whether a project layer may give this value.
template <typename V>
bool ProjectMaySet(ProjectRule rule, const V& value, const Config& user) {
  switch (rule) {
    case ProjectRule::kAllowed: return true;
    case ProjectRule::kUserOnly: return false;
    case ProjectRule::kUserProvider:
      if constexpr (std::is_same_v<V, std::string>) return UserProvider(user, value);
      return false;
    case ProjectRule::kStricterMode:
      if constexpr (std::is_same_v<V, std::string>) {
        return KnownMode(value) && ModeRank(value) >= ModeRank(user.agent.default_mode);
      }
      return false;
    case ProjectRule::kUserModels:
      if constexpr (std::is_same_v<V, std::vector<std::string>>) return UserModels(user, value);
      if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) return UserModels(user, *value);
      return false;
  }
  return false;
}

// Clears in s what the project may not set; adds the cleared keys to
// dropped as prefix + key. Gives whether any key of s is still set.
template <typename S>
bool DropFields(const Fields<S>& fields, S& s, const Config& user, std::string_view prefix,
                std::vector<std::string>& dropped) {
  bool any_left = false;
  for (const Field<S>& f : fields) {
    std::visit(
        [&](auto member) {
          auto& v = s.*member;
          if (!Given(v)) return;
          if (ProjectMaySet(f.project, v, user)) {
            any_left = true;
            return;
          }
          v = std::decay_t<decltype(v)>{};
          std::string name = std::string(prefix) + f.key;
          if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) dropped.push_back(std::move(name));
        },
        f.member);
  }
  return any_left;
}

template <typename S>
bool NoKeyForProjects(const Fields<S>& fields) {
  return std::all_of(fields.begin(), fields.end(),
                     [](const Field<S>& f) { return f.project == ProjectRule::kUserOnly; });
}

}  // namespace

std::vector<std::string> DropUserOnlyKeys(Config& layer, const Config& user) {
  std::vector<std::string> dropped;
  VisitSchema(
      [&](std::string_view key, auto Config::*section, const auto& fields) {
        DropFields(fields, layer.*section, user, std::string(key) + ".", dropped);
      },
      [&](std::string_view key, auto Config::*entries, const auto& fields) {
        auto& list = layer.*entries;
        if (list.empty()) return;
        if (NoKeyForProjects(fields)) {
          dropped.push_back("[[" + std::string(key) + "]]");
          list.clear();
          return;
        }
        std::vector<std::string> names;
        std::erase_if(list, [&](auto& entry) {
          return !DropFields(fields, entry, user, std::string(key) + ".", names);
        });
        for (auto& n : names) dropped.push_back(std::move(n));
      });
  return dropped;
}

void MergeLayer(Config& dst, Config& src) {
  VisitSchema([&](std::string_view, auto Config::*section,
                  const auto& fields) { MergeFields(fields, dst.*section, src.*section); },
              [](std::string_view, auto, const auto&) {});
  // Providers merge key by key with the earlier entry of the same name.
  MergeByName(dst.providers, src.providers, [](ProviderConfig& d, ProviderConfig& s) {
    MergeFields(ProviderFields(), d, s);
    // A later layer's faulty entry spoils the merged one: its keys are in it.
    if (!s.unusable.empty()) d.unusable = std::move(s.unusable);
  });
  MergeModelOverrides(dst.models, src.models);
  // MCP and ACP entries are replaced whole by name.
  MergeByName(dst.mcp_servers, src.mcp_servers, [](MCPServerConfig& d, MCPServerConfig& s) { d = std::move(s); });
  MergeByName(dst.acp_servers, src.acp_servers, [](ACPServerConfig& d, ACPServerConfig& s) { d = std::move(s); });
  for (auto& w : src.warnings) dst.warnings.push_back(std::move(w));
}

}  // namespace pelmo::config::detail
