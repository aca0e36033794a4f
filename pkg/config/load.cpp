#include "pkg/config/load.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/decode.h"
#include "pkg/config/source.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/platform/dirs.h"

namespace pelmo::config {
namespace fs = std::filesystem;
namespace {

using errs::Error;
using errs::Kind;

// Merge primitives: what counts as "the layer sets this value".
void mergeText(std::string& dst, std::string& src) {
  if (!src.empty()) dst = std::move(src);
}
void mergeNumber(int64_t& dst, int64_t src) {
  if (src != 0) dst = src;
}
void mergeNumber(double& dst, double src) {
  if (src != 0) dst = src;
}
void mergeNumber(float& dst, float src) {
  if (src != 0) dst = src;
}
// A plain switch can only be turned on by a later layer.
void mergeSwitch(bool& dst, bool src) {
  if (src) dst = true;
}
void mergeOptional(std::optional<bool>& dst, const std::optional<bool>& src) {
  if (src.has_value()) dst = src;
}
void replaceListWhenGiven(std::vector<std::string>& dst, std::vector<std::string>& src) {
  if (!src.empty()) dst = std::move(src);
}
void mergeKeys(std::map<std::string, std::string>& dst, std::map<std::string, std::string>& src) {
  for (auto& [k, v] : src) dst[k] = std::move(v);
}

void mergeAgent(AgentConfig& dst, AgentConfig& src) {
  mergeText(dst.default_provider, src.default_provider);
  mergeText(dst.default_model, src.default_model);
  mergeText(dst.default_mode, src.default_mode);
  mergeNumber(dst.max_loop_steps, src.max_loop_steps);
  mergeNumber(dst.sub_agent_timeout_seconds, src.sub_agent_timeout_seconds);
  for (auto& m : src.available_models) {
    if (std::find(dst.available_models.begin(), dst.available_models.end(), m) ==
        dst.available_models.end()) {
      dst.available_models.push_back(std::move(m));
    }
  }
  mergeText(dst.default_effort, src.default_effort);
  mergeOptional(dst.show_tools, src.show_tools);
  mergeOptional(dst.show_think, src.show_think);
  // Given at all, even empty: an empty list switches the fallback chain off.
  if (src.fallback_models.has_value()) dst.fallback_models = std::move(src.fallback_models);
  mergeNumber(dst.fallback_cooldown_seconds, src.fallback_cooldown_seconds);
}

void mergeOneProvider(ProviderConfig& dst, ProviderConfig& src) {
  mergeText(dst.label, src.label);
  mergeText(dst.type, src.type);
  mergeText(dst.base_url, src.base_url);
  mergeText(dst.api_key, src.api_key);
  replaceListWhenGiven(dst.models, src.models);
  mergeNumber(dst.timeout_seconds, src.timeout_seconds);
  // A later layer that writes an effort table for a known provider means
  // it; the agent reads one table, so the later one replaces the earlier.
  if (src.effort.has_value()) dst.effort = std::move(src.effort);
}

// Index of the first entry named name, or -1.
template <typename T>
ptrdiff_t indexByName(const std::vector<T>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void mergeProviders(std::vector<ProviderConfig>& dst, std::vector<ProviderConfig>& src) {
  for (auto& p : src) {
    ptrdiff_t i = p.name.empty() ? -1 : indexByName(dst, p.name);
    if (i < 0) {
      dst.push_back(std::move(p));
    } else {
      mergeOneProvider(dst[static_cast<size_t>(i)], p);
    }
  }
}

// MCP and ACP entries are replaced whole by name.
template <typename T>
void mergeServers(std::vector<T>& dst, std::vector<T>& src) {
  for (auto& s : src) {
    ptrdiff_t i = s.name.empty() ? -1 : indexByName(dst, s.name);
    if (i < 0) {
      dst.push_back(std::move(s));
    } else {
      dst[static_cast<size_t>(i)] = std::move(s);
    }
  }
}
void mergeMCPServers(std::vector<MCPServerConfig>& dst, std::vector<MCPServerConfig>& src) {
  mergeServers(dst, src);
}
void mergeACPServers(std::vector<ACPServerConfig>& dst, std::vector<ACPServerConfig>& src) {
  mergeServers(dst, src);
}

// Entries are identified by provider and name together.
void mergeModelOverrides(std::vector<ModelOverride>& dst, std::vector<ModelOverride>& src) {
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

void mergeTerminal(TerminalConfig& dst, TerminalConfig& src) {
  mergeSwitch(dst.prefer_tessmux, src.prefer_tessmux);
  mergeText(dst.default_shell, src.default_shell);
  mergeText(dst.bash_path, src.bash_path);
}

void mergeTools(ToolsConfig& dst, ToolsConfig& src) {
  for (auto& t : src.disabled) dst.disabled.push_back(std::move(t));
  replaceListWhenGiven(dst.worker_whitelist, src.worker_whitelist);
  mergeKeys(dst.aliases, src.aliases);
}

void mergeMemory(MemoryConfig& dst, MemoryConfig& src) {
  mergeSwitch(dst.enable, src.enable);
  mergeText(dst.user_path, src.user_path);
  mergeText(dst.project_path, src.project_path);
  mergeText(dst.extractor_provider, src.extractor_provider);
  mergeText(dst.extractor_model, src.extractor_model);
}

void mergeEmbedding(EmbeddingConfig& dst, EmbeddingConfig& src) {
  mergeSwitch(dst.enable, src.enable);
  mergeText(dst.provider, src.provider);
  mergeText(dst.base_url, src.base_url);
  mergeText(dst.api_key, src.api_key);
  mergeText(dst.model, src.model);
  mergeNumber(dst.dim, src.dim);
  mergeNumber(dst.timeout_seconds, src.timeout_seconds);
  mergeNumber(dst.similarity_threshold, src.similarity_threshold);
  mergeNumber(dst.recall_threshold, src.recall_threshold);
  mergeNumber(dst.recall_top_k, src.recall_top_k);
}

void mergeCompression(CompressionConfig& dst, CompressionConfig& src) {
  mergeSwitch(dst.enable, src.enable);
  mergeNumber(dst.trigger_token_ratio, src.trigger_token_ratio);
  mergeNumber(dst.light_max_tool_bytes, src.light_max_tool_bytes);
  mergeNumber(dst.light_keep_recent_turns, src.light_keep_recent_turns);
  mergeNumber(dst.light_keep_recent, src.light_keep_recent);
  mergeNumber(dst.keep_recent_turns, src.keep_recent_turns);
  mergeNumber(dst.cold_stub_threshold, src.cold_stub_threshold);
  // Whole-table replacement: a layer's thresholds drop the built-in ones.
  if (!src.cold_stub_thresholds_by_tool.empty()) {
    dst.cold_stub_thresholds_by_tool = std::move(src.cold_stub_thresholds_by_tool);
  }
  mergeNumber(dst.display_max_bytes, src.display_max_bytes);
  mergeSwitch(dst.sub_agent_thinking, src.sub_agent_thinking);
  if (!src.sub_agent_extra_body.empty()) dst.sub_agent_extra_body = std::move(src.sub_agent_extra_body);
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeSwitch(dst.classifier_enabled, src.classifier_enabled);
  mergeText(dst.classifier_provider, src.classifier_provider);
  mergeText(dst.classifier_model, src.classifier_model);
  mergeNumber(dst.classifier_min_bytes, src.classifier_min_bytes);
  mergeNumber(dst.classifier_min_subturns, src.classifier_min_subturns);
  mergeNumber(dst.classifier_timeout_sec, src.classifier_timeout_sec);
  mergeNumber(dst.summary_timeout_sec, src.summary_timeout_sec);
  mergeNumber(dst.classifier_max_output_tokens, src.classifier_max_output_tokens);
}

void mergeSummaryModel(SummaryModelConfig& dst, SummaryModelConfig& src) {
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeSwitch(dst.thinking, src.thinking);
  replaceListWhenGiven(dst.fallback_models, src.fallback_models);
}

void mergeVisionModel(VisionModelConfig& dst, VisionModelConfig& src) {
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeNumber(dst.max_bytes, src.max_bytes);
  replaceListWhenGiven(dst.fallback_models, src.fallback_models);
}

void mergeImageGen(ImageGenConfig& dst, ImageGenConfig& src) {
  mergeText(dst.protocol, src.protocol);
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeText(dst.api_key, src.api_key);
  mergeText(dst.base_url, src.base_url);
  mergeNumber(dst.timeout_seconds, src.timeout_seconds);
}

void mergeTTS(TTSConfig& dst, TTSConfig& src) {
  mergeText(dst.protocol, src.protocol);
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeText(dst.api_key, src.api_key);
  mergeText(dst.base_url, src.base_url);
  mergeNumber(dst.timeout_seconds, src.timeout_seconds);
  mergeText(dst.voice, src.voice);
  mergeText(dst.format, src.format);
}

void mergeLeader(LeaderConfig& dst, LeaderConfig& src) {
  mergeText(dst.provider, src.provider);
  mergeText(dst.model, src.model);
  mergeText(dst.workloom_server, src.workloom_server);
  mergeText(dst.workloom_token, src.workloom_token);
  mergeNumber(dst.max_rounds, src.max_rounds);
}

void mergeBrowser(BrowserConfig& dst, BrowserConfig& src) {
  mergeText(dst.artifact_dir, src.artifact_dir);
  mergeKeys(dst.operations, src.operations);
}

void mergeUpgrade(UpgradeConfig& dst, UpgradeConfig& src) {
  mergeText(dst.manifest_url, src.manifest_url);
  mergeOptional(dst.auto_check, src.auto_check);
}

void mergeLog(LogConfig& dst, LogConfig& src) {
  mergeText(dst.level, src.level);
  mergeSwitch(dst.console, src.console);
  mergeSwitch(dst.color, src.color);
  mergeText(dst.path, src.path);
}

// Merges a decoded layer into dst. The layer is consumed.
void deepMerge(Config& dst, Config& src) {
  mergeAgent(dst.agent, src.agent);
  mergeProviders(dst.providers, src.providers);
  mergeModelOverrides(dst.models, src.models);
  mergeTerminal(dst.terminal, src.terminal);
  mergeTools(dst.tools, src.tools);
  mergeMemory(dst.memory, src.memory);
  mergeEmbedding(dst.embedding, src.embedding);
  mergeCompression(dst.compression, src.compression);
  mergeSummaryModel(dst.summary_model, src.summary_model);
  mergeVisionModel(dst.vision_model, src.vision_model);
  mergeImageGen(dst.image_gen, src.image_gen);
  mergeTTS(dst.tts, src.tts);
  mergeLeader(dst.leader, src.leader);
  mergeBrowser(dst.browser, src.browser);
  mergeMCPServers(dst.mcp_servers, src.mcp_servers);
  mergeACPServers(dst.acp_servers, src.acp_servers);
  mergeNumber(dst.backup.retention_days, src.backup.retention_days);
  mergeUpgrade(dst.upgrade, src.upgrade);
  mergeLog(dst.log, src.log);
}

errs::Status mergeFile(Config& cfg, const std::string& path) {
  auto layer = detail::DecodeFile(path);
  if (!layer) return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", layer.error(), path));
  deepMerge(cfg, *layer);
  return {};
}

// Whether the layer file at path is to be merged: nothing there, or a
// directory, is no layer. Something there that cannot be reached (a dangling
// or looping link, an unreadable state directory) is an error, never taken
// for a missing file: that would swap the user's settings for the defaults.
errs::Result<bool> exists(const std::string& path) {
  auto presence = detail::ProbeConfigFile(path);
  if (!presence) {
    return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", presence.error(), path));
  }
  return *presence == detail::FilePresence::kPresent;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Index of the default provider: the one named by agent.default_provider,
// else the first; nullopt without providers.
std::optional<size_t> defaultProviderIndex(const Config& cfg) {
  if (cfg.providers.empty()) return std::nullopt;
  if (!cfg.agent.default_provider.empty()) {
    ptrdiff_t i = indexByName(cfg.providers, cfg.agent.default_provider);
    if (i >= 0) return static_cast<size_t>(i);
  }
  return 0;
}

std::string guessAutoStubType() {
  std::string type = env("QUILLO_PROVIDER_TYPE");
  if (!type.empty()) return type;
  if (textutil::ToLower(env("QUILLO_BASE_URL")).find("anthropic") != std::string::npos) {
    return "anthropic";
  }
  return "openai_chat";
}

// Sets one field of the default provider, creating a provider "default"
// when there is none.
void applyToDefaultProvider(Config& cfg, std::string ProviderConfig::*field, const std::string& value) {
  if (auto i = defaultProviderIndex(cfg)) {
    cfg.providers[*i].*field = value;
    return;
  }
  ProviderConfig p;
  p.name = "default";
  p.type = guessAutoStubType();
  p.*field = value;
  cfg.providers.push_back(std::move(p));
  if (cfg.agent.default_provider.empty()) cfg.agent.default_provider = "default";
}

void applyDefaultAPIKey(Config& cfg, const std::string& key) {
  applyToDefaultProvider(cfg, &ProviderConfig::api_key, key);
}

void applyDefaultBaseURL(Config& cfg, const std::string& url) {
  applyToDefaultProvider(cfg, &ProviderConfig::base_url, url);
}

void applyDefaultProviderType(Config& cfg, const std::string& type) {
  if (auto i = defaultProviderIndex(cfg)) {
    if (cfg.providers[*i].type.empty()) cfg.providers[*i].type = type;
  }
}

// A decimal integer in the whole text (an optional sign, then digits).
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // Parse with the sign in place so the most negative value still fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

void applyEnv(Config& cfg) {
  if (std::string v = env("QUILLO_MODEL"); !v.empty()) cfg.agent.default_model = v;
  if (std::string v = env("QUILLO_PROVIDER"); !v.empty()) cfg.agent.default_provider = v;
  if (std::string v = env("QUILLO_LOG_LEVEL"); !v.empty()) cfg.log.level = v;
  if (std::string v = env("QUILLO_API_KEY"); !v.empty()) applyDefaultAPIKey(cfg, v);
  if (std::string v = env("QUILLO_BASE_URL"); !v.empty()) applyDefaultBaseURL(cfg, v);
  if (std::string v = env("QUILLO_MAX_LOOP_STEPS"); !v.empty()) {
    if (auto n = parseDecimal(v)) cfg.agent.max_loop_steps = *n;
  }
  if (std::string v = env("QUILLO_PROVIDER_TYPE"); !v.empty()) applyDefaultProviderType(cfg, v);
}

// image_gen.provider and tts.provider are the older names of protocol.
void normalizeMediaProtocolAlias(Config& cfg) {
  if (cfg.image_gen.protocol.empty()) cfg.image_gen.protocol = cfg.image_gen.provider;
  if (cfg.tts.protocol.empty()) cfg.tts.protocol = cfg.tts.provider;
}

bool hasProvider(const Config& cfg, std::string_view name) { return cfg.IsProviderName(name); }

void ensureDefaultProvider(Config& cfg) {
  if (hasProvider(cfg, kFreeProviderName)) return;
  ProviderConfig p;
  p.name = std::string(kFreeProviderName);
  p.type = "openai_chat";
  p.base_url = std::string(kFreeBaseURL);
  p.api_key = std::string(kFreeAPIKey);
  p.models = {std::string(kFreeModel)};
  cfg.providers.push_back(std::move(p));
}

void fillLogPathDefault(Config& cfg, const std::string& wd) {
  if (!cfg.log.path.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string name = fmt::format("{:04d}-{:02d}-{:02d}.jsonl", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday);
  cfg.log.path = (fs::path(platform::ProjectConfigDir(wd)) / "logs" / name).string();
}

bool validProviderType(std::string_view type) {
  std::string t = textutil::ToLower(type);
  return t == "mock" || t == "anthropic" || t == "openai_chat" || t == "openai_responses";
}

}  // namespace

errs::Status MergeTOML(Config& cfg, std::string_view text, std::string_view source) {
  auto layer = detail::DecodeText(text, source);
  if (!layer) {
    return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", layer.error(), std::string(source)));
  }
  deepMerge(cfg, *layer);
  return {};
}

errs::Status Validate(Config& cfg) {
  if (cfg.agent.default_mode.empty()) cfg.agent.default_mode = "primary";
  if (cfg.agent.max_loop_steps < 1) cfg.agent.max_loop_steps = 99;
  if (cfg.agent.sub_agent_timeout_seconds < 1) cfg.agent.sub_agent_timeout_seconds = 180;
  if (cfg.agent.fallback_cooldown_seconds < 1) cfg.agent.fallback_cooldown_seconds = 60;
  if (!cfg.agent.fallback_models.has_value() && hasProvider(cfg, kFreeProviderName)) {
    cfg.agent.fallback_models = std::vector<std::string>{std::string(kFreeFallbackRef)};
  }
  if (cfg.backup.retention_days == 0) cfg.backup.retention_days = 15;
  for (size_t i = 0; i < cfg.providers.size(); ++i) {
    const ProviderConfig& p = cfg.providers[i];
    if (p.type.empty()) {
      return errs::Fail(Error::New(Kind::kConfig, "config.Validate",
                                   fmt::format("providers[{}] ({}): missing type", i, p.name)));
    }
    if (!validProviderType(p.type)) {
      return errs::Fail(Error::New(
          Kind::kConfig, "config.Validate",
          fmt::format("providers[{}] ({}): unknown type {}", i, p.name, textutil::Quote(p.type))));
    }
  }
  return {};
}

errs::Result<Config> Load(const std::string& cwd, const std::string& explicit_path, bool skip_user,
                          bool skip_project) {
  Config cfg = Defaults();
  std::string wd = cwd;
  if (wd.empty()) {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) {
      return errs::Fail(
          Error::Wrap(Kind::kConfig, "config.Load", Error::Plain(ec.message()), "getwd"));
    }
    wd = current.string();
  }

  if (!explicit_path.empty()) {
    if (auto st = mergeFile(cfg, explicit_path); !st) return errs::Fail(st.error());
    applyEnv(cfg);
    fillLogPathDefault(cfg, wd);
    if (auto st = Validate(cfg); !st) return errs::Fail(st.error());
    return cfg;
  }

  if (!skip_user) {
    std::string user = (fs::path(platform::UserConfigDir()) / "config.toml").string();
    auto present = exists(user);
    if (!present) return errs::Fail(present.error());
    if (*present) {
      if (auto st = mergeFile(cfg, user); !st) return errs::Fail(st.error());
    }
  }
  if (!skip_project) {
    std::string project = (fs::path(platform::ProjectConfigDir(wd)) / "config.toml").string();
    auto present = exists(project);
    if (!present) return errs::Fail(present.error());
    if (*present) {
      if (auto st = mergeFile(cfg, project); !st) return errs::Fail(st.error());
    }
  }
  applyEnv(cfg);
  normalizeMediaProtocolAlias(cfg);
  const bool had_providers = !cfg.providers.empty();
  ensureDefaultProvider(cfg);
  if (!had_providers) {
    if (cfg.agent.default_provider.empty()) cfg.agent.default_provider = std::string(kFreeProviderName);
    if (cfg.agent.default_model.empty()) cfg.agent.default_model = std::string(kFreeModel);
  }
  fillLogPathDefault(cfg, wd);
  if (auto st = Validate(cfg); !st) return errs::Fail(st.error());
  return cfg;
}

}  // namespace pelmo::config
