#include "pkg/config/fields.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/textutil/utf8.h"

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
    if (f.narrows != nullptr && src.*f.narrows) dst.*f.narrows = true;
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

// How much a log level writes; higher writes less. -1: not a level word.
int LevelRank(std::string_view level) {
  const std::string l = textutil::ToLower(level);
  if (l == "debug") return 0;
  if (l == "info") return 1;
  if (l == "warn" || l == "warning") return 2;
  if (l == "error") return 3;
  return -1;
}

bool Subset(const std::vector<std::string>& list, const std::vector<std::string>& of) {
  return std::all_of(list.begin(), list.end(),
                     [&](const std::string& s) { return std::find(of.begin(), of.end(), s) != of.end(); });
}

// Whether a project layer may give this value. mine is the user's own value
// of the same key (null where there is none to compare with: an entry of a
// list that is not laid over one of the user's).
template <typename V>
bool ProjectMaySet(ProjectRule rule, const V& value, const V* mine, const Config& user) {
  const ProjectModels& models = user.project_models;
  switch (rule) {
    case ProjectRule::kAllowed: return true;
    case ProjectRule::kUserOnly: return false;
    case ProjectRule::kUserEntry: return true;  // the entry is judged by its name
    case ProjectRule::kUserProvider:
      if constexpr (std::is_same_v<V, std::string>) return models.Provider(value);
      return false;
    case ProjectRule::kUserModel:
      if constexpr (std::is_same_v<V, std::string>) return models.Selection(value);
      return false;
    case ProjectRule::kUserModels: {
      const auto refs = [&](const std::vector<std::string>& list) {
        return std::all_of(list.begin(), list.end(), [&](const std::string& r) { return models.Reference(r); });
      };
      if constexpr (std::is_same_v<V, std::vector<std::string>>) return refs(value);
      if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) return refs(*value);
      return false;
    }
    case ProjectRule::kStricterMode:
      if constexpr (std::is_same_v<V, std::string>) {
        return mine != nullptr && KnownMode(value) && ModeRank(value) >= ModeRank(*mine);
      }
      return false;
    case ProjectRule::kNarrowerList:
      if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        return mine != nullptr && !mine->empty() && Subset(value, *mine);
      }
      return false;
    case ProjectRule::kQuieterLevel:
      if constexpr (std::is_same_v<V, std::string>) {
        // A word the logger does not know logs at info.
        const int own = mine == nullptr ? -1 : LevelRank(*mine);
        return LevelRank(value) >= (own < 0 ? 1 : own);
      }
      return false;
    case ProjectRule::kAtLeast:
      if constexpr (std::is_same_v<V, int64_t>) {
        if (mine == nullptr) return false;
        if (*mine < 0) return value < 0;
        return value < 0 || value >= *mine;
      }
      return false;
    case ProjectRule::kAtMost:
      if constexpr (std::is_same_v<V, int64_t>) {
        // Below 1 the value means "the default", which may be more than
        // the user's own.
        return mine != nullptr && value >= 1 && value <= *mine;
      }
      return false;
  }
  return false;
}

// Clears in s what the project may not set, judged against mine (the
// user's own record of the same kind, or null); adds the cleared keys to
// dropped as prefix + key. Gives whether any key of s other than its name
// is still set.
template <typename S>
bool DropFields(const Fields<S>& fields, S& s, const S* mine, const Config& user, std::string_view prefix,
                std::vector<std::string>& dropped) {
  bool any_left = false;
  for (const Field<S>& f : fields) {
    std::visit(
        [&](auto member) {
          auto& v = s.*member;
          using V = std::decay_t<decltype(v)>;
          if (!Given(v)) return;
          const V* own = mine == nullptr ? nullptr : &(mine->*member);
          if (ProjectMaySet(f.project, v, own, user)) {
            if (f.project != ProjectRule::kUserEntry) any_left = true;
            return;
          }
          if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            // A list the user left to the code: the project's may narrow
            // what the code chooses, which the list's reader is told.
            if (f.project == ProjectRule::kNarrowerList && f.narrows != nullptr && own != nullptr && own->empty()) {
              s.*f.narrows = true;
              any_left = true;
              return;
            }
          }
          v = V{};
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

// Whether an entry of this kind is laid over the user's entry of its name.
template <typename S>
bool LaidOverUsers(const Fields<S>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const Field<S>& f) { return f.project == ProjectRule::kUserEntry; });
}

}  // namespace

std::vector<std::string> DropUserOnlyKeys(Config& layer, const Config& user) {
  std::vector<std::string> dropped;
  VisitSchema(
      [&](std::string_view key, auto Config::*section, const auto& fields) {
        DropFields(fields, layer.*section, &(user.*section), user, std::string(key) + ".", dropped);
      },
      [&](std::string_view key, auto Config::*entries, const auto& fields) {
        auto& list = layer.*entries;
        if (list.empty()) return;
        const std::string whole = "[[" + std::string(key) + "]]";
        if (NoKeyForProjects(fields)) {
          dropped.push_back(whole);
          list.clear();
          return;
        }
        const bool laid_over = LaidOverUsers(fields);
        const auto& users = user.*entries;
        std::vector<std::string> names;
        bool refused_whole = false;
        std::erase_if(list, [&](auto& entry) {
          using T = std::decay_t<decltype(entry)>;
          const T* mine = nullptr;
          if (laid_over) {
            const ptrdiff_t i = entry.name.empty() ? -1 : IndexByName(users, entry.name);
            if (i < 0) {
              // Not one of the user's: a server of the project's own.
              refused_whole = true;
              return true;
            }
            mine = &users[static_cast<size_t>(i)];
          }
          if (!DropFields(fields, entry, mine, user, std::string(key) + ".", names)) return true;
          if (mine != nullptr) {
            // Entries of this kind replace the earlier one whole: what the
            // project may change goes onto a copy of the user's.
            T over = *mine;
            MergeFields(fields, over, entry);
            entry = std::move(over);
          }
          return false;
        });
        if (refused_whole) dropped.push_back(whole);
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
