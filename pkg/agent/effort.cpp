/*
 * Turns a user's effort setting into a thinking configuration for a model request. A setting can
 * be a named level, a positive token budget or raw text after "raw:"; the last two are used
 * directly, while a level is translated through maps, from the most specific to the most general:
 * model entry, provider entry, built-in free gateway, provider type. The outermost function
 * supplies "medium" for an empty setting and retries with it when a setting gives no result. An
 * absent result means that no thinking is configured.
 */
#include "pkg/agent/effort.h"

#include <charconv>
#include <map>

#include "pkg/config/model_overrides.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

// A whole number in Go's Atoi sense (optional sign, decimal digits, fits in
// 64 bits); nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12k" is refused rather than read as 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::map<std::string, config::EffortMap, std::less<>>& BuiltinMaps() {
  static const std::map<std::string, config::EffortMap, std::less<>> maps = {
      {"anthropic", {"budget", "4096", "10240", "32768", "64000", "128000"}},
      {"openai_chat", {"level", "low", "medium", "high", "high", "high"}},
      {"openai_responses", {"level", "low", "medium", "high", "high", "high"}},
      {"mock", {"budget", "100", "200", "400", "800", "1600"}},
  };
  return maps;
}

// The pointer refers into the configuration's provider list and holds only while that list is
// unchanged. With duplicate names the first entry wins.
const config::ProviderConfig* FindProvider(const config::Config* cfg, std::string_view name) {
  if (!cfg || name.empty()) return nullptr;
  for (const auto& p : cfg->providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The built-in free gateway, recognised by its name and the exact address it
// is added with; the same name pointed elsewhere is an ordinary provider.
bool IsBuiltinFreeProvider(const config::Config* cfg, std::string_view provider) {
  if (provider != config::kFreeProviderName) return false;
  const config::ProviderConfig* p = FindProvider(cfg, provider);
  return p && p->base_url == config::kFreeBaseURL;
}

}  // namespace

// Two results need care: "off" also covers an empty setting, while an empty string means the word
// is not a known level. Numbers and raw settings give the empty string too, so callers must test
// for those separately.
std::string CanonicalLevel(std::string_view effort) {
  std::string w = textutil::ToLower(textutil::TrimSpace(effort));
  if (w.empty() || w == "off" || w == "none" || w == "no" || w == "false") return "off";
  if (w == "low") return "low";
  if (w == "medium" || w == "med" || w == "mid") return "medium";
  if (w == "high" || w == "hi") return "high";
  if (w == "xhigh" || w == "x-high" || w == "xhi" || w == "extreme") return "xhigh";
  if (w == "max" || w == "maximum") return "max";
  return "";
}

// For a "budget" map, "4096" becomes a budget of 4096 tokens. A value there that is not a positive
// number is passed on as an effort level, as are all values of other map types.
llm::ThinkingConfig BuildThinking(std::string_view map_type, std::string_view value) {
  llm::ThinkingConfig tc;
  tc.enabled = true;
  if (textutil::ToLower(map_type) == "budget") {
    auto n = ParseInt(textutil::TrimSpace(value));
    if (n && *n > 0) {
      tc.budget_tokens = *n;
      return tc;
    }
  }
  tc.effort_level = std::string(value);
  return tc;
}

const config::EffortMap* BuiltinEffortMap(std::string_view provider_type) {
  const auto& maps = BuiltinMaps();
  auto it = maps.find(textutil::ToLower(provider_type));
  // The maps are static, so the returned pointer stays valid after the call.
  return it == maps.end() ? nullptr : &it->second;
}

std::string ProviderType(const config::Config* cfg, std::string_view provider) {
  if (!cfg) return "";
  for (const auto& p : cfg->providers) {
    if (p.name == provider) return p.type;
  }
  return "";
}

std::optional<llm::ThinkingConfig> ResolveEffort(const config::Config* cfg, std::string_view provider,
                                                 std::string_view provider_type, std::string_view model,
                                                 std::string_view effort) {
  std::string_view e = textutil::TrimSpace(effort);
  if (e.empty()) return std::nullopt;
  std::string level = CanonicalLevel(e);
  if (level == "off") return std::nullopt;
  // Only the marker ignores case; the text after it keeps its own, so "RAW: Deep" yields "Deep".
  if (textutil::ToLower(e.substr(0, 4)) == "raw:") {
    std::string_view raw = textutil::TrimSpace(e.substr(4));
    if (raw.empty()) return std::nullopt;
    llm::ThinkingConfig tc;
    tc.enabled = true;
    tc.raw = std::string(raw);
    return tc;
  }
  // "8000" gives a budget of 8000 tokens without consulting any map. Zero and negative numbers
  // fall through and are dropped just below as unknown levels.
  if (auto n = ParseInt(e); n && *n > 0) {
    llm::ThinkingConfig tc;
    tc.enabled = true;
    tc.budget_tokens = *n;
    return tc;
  }
  if (level.empty()) return std::nullopt;

  // Only the first matching [[models]] entry is consulted.
  if (cfg && !model.empty()) {
    // A map that has no value for this level does not end the search; the provider's map is tried
    // next.
    if (auto m = config::FindModelOverride(*cfg, provider, model); m && m->effort) {
      std::string v = m->effort->Lookup(level);
      if (!v.empty()) return BuildThinking(m->effort->type, v);
    }
  }
  if (const config::ProviderConfig* p = FindProvider(cfg, provider); p && p->effort) {
    std::string v = p->effort->Lookup(level);
    if (!v.empty()) return BuildThinking(p->effort->type, v);
  }
  // Every level becomes "high" here, and this must stand before the type map, which would
  // otherwise answer first for a known provider type.
  if (IsBuiltinFreeProvider(cfg, provider)) {
    llm::ThinkingConfig tc;
    tc.enabled = true;
    tc.effort_level = "high";
    return tc;
  }
  if (const config::EffortMap* map = BuiltinEffortMap(provider_type)) {
    std::string v = map->Lookup(level);
    if (!v.empty()) return BuildThinking(map->type, v);
  }
  return std::nullopt;
}

std::optional<llm::ThinkingConfig> ThinkingConfigForEffort(const config::Config* cfg,
                                                           std::string_view provider,
                                                           std::string_view model,
                                                           std::string_view effort) {
  // Only a truly empty setting becomes "medium". One made of blanks is trimmed later, counts as
  // "off" and gives no thinking.
  std::string_view e = effort.empty() ? std::string_view("medium") : effort;
  if (auto tc = ResolveEffort(cfg, provider, ProviderType(cfg, provider), model, e)) return tc;
  // An unknown word, or a level that no map translates, is retried as "medium" with the anthropic
  // map as the last resort; model and provider entries still come first. An explicit "off" must
  // not reach this retry, or it would switch thinking back on.
  if (CanonicalLevel(e) != "off") return ResolveEffort(cfg, provider, "anthropic", model, "medium");
  return std::nullopt;
}

}  // namespace pelmo::agent
