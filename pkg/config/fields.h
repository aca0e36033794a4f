// The configuration schema as data: for each table of the file, its keys in
// order and the member each one fills. Decoding (decode.cpp) and layering
// (load.cpp) both walk these tables, so a new key is one line here beside its
// member in config.h. Internal to the config package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/config/config.h"

namespace pelmo::config::detail {

// How a later layer's list combines with what earlier layers gave.
enum class ListRule {
  kReplaceWhenGiven,  // a non-empty list replaces
  kAppend,            // entries are added after the earlier ones
  kUnion,             // entries not yet present are added
};

// One key of a table and the member of S it fills. The member's type decides
// how the key is read and how layers combine:
//   text: a non-empty value wins;  number: a nonzero value wins;
//   switch (bool): a later layer can only turn it on;
//   optional switch, optional list, effort table: a given value wins;
//   list: per ListRule;  map of texts: keys merge one by one;
//   map of numbers, JSON table: a non-empty table replaces.
template <typename S>
struct Field {
  using Member = std::variant<std::string S::*, int64_t S::*, double S::*, float S::*, bool S::*,
                              std::optional<bool> S::*, std::vector<std::string> S::*,
                              std::optional<std::vector<std::string>> S::*,
                              std::map<std::string, std::string> S::*, std::map<std::string, int64_t> S::*,
                              JsonObject S::*, std::optional<EffortMap> S::*>;
  const char* key;
  Member member;
  ListRule list = ListRule::kReplaceWhenGiven;
};

template <typename S>
using Fields = std::vector<Field<S>>;

// VisitSchema(table, list), at the end of this file, calls
// table(key, &Config::section, fields) for each plain table and
// list(key, &Config::entries, fields) for each array of tables, in the order
// the file documents them (the first wrong key found is the one reported).

// Layers src over dst; src is consumed.
void MergeLayer(Config& dst, Config& src);

// Index of the first entry named name, or -1.
template <typename T>
ptrdiff_t IndexByName(const std::vector<T>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// ---- the plain tables ----

inline const Fields<TerminalConfig>& TerminalFields() {
  using S = TerminalConfig;
  static const Fields<S> f = {
      {"prefer_tessmux", &S::prefer_tessmux}, {"default_shell", &S::default_shell}, {"bash_path", &S::bash_path}};
  return f;
}

inline const Fields<ToolsConfig>& ToolsFields() {
  using S = ToolsConfig;
  static const Fields<S> f = {
      {"disabled", &S::disabled, ListRule::kAppend},
      {"worker_whitelist", &S::worker_whitelist},
      {"aliases", &S::aliases},
  };
  return f;
}

inline const Fields<MemoryConfig>& MemoryFields() {
  using S = MemoryConfig;
  static const Fields<S> f = {
      {"enable", &S::enable},
      {"user_path", &S::user_path},
      {"project_path", &S::project_path},
      {"extractor_provider", &S::extractor_provider},
      {"extractor_model", &S::extractor_model},
  };
  return f;
}

inline const Fields<EmbeddingConfig>& EmbeddingFields() {
  using S = EmbeddingConfig;
  static const Fields<S> f = {
      {"enable", &S::enable},
      {"provider", &S::provider},
      {"base_url", &S::base_url},
      {"api_key", &S::api_key},
      {"model", &S::model},
      {"dim", &S::dim},
      {"timeout_seconds", &S::timeout_seconds},
      {"similarity_threshold", &S::similarity_threshold},
      {"recall_threshold", &S::recall_threshold},
      {"recall_top_k", &S::recall_top_k},
  };
  return f;
}

inline const Fields<CompressionConfig>& CompressionFields() {
  using S = CompressionConfig;
  static const Fields<S> f = {
      {"enable", &S::enable},
      {"trigger_token_ratio", &S::trigger_token_ratio},
      {"light_max_tool_bytes", &S::light_max_tool_bytes},
      {"light_keep_recent_turns", &S::light_keep_recent_turns},
      {"light_keep_recent", &S::light_keep_recent},
      {"keep_recent_turns", &S::keep_recent_turns},
      {"cold_stub_threshold", &S::cold_stub_threshold},
      {"cold_stub_thresholds_by_tool", &S::cold_stub_thresholds_by_tool},
      {"display_max_bytes", &S::display_max_bytes},
      {"sub_agent_thinking", &S::sub_agent_thinking},
      {"sub_agent_extra_body", &S::sub_agent_extra_body},
      {"provider", &S::provider},
      {"model", &S::model},
      {"classifier_enabled", &S::classifier_enabled},
      {"classifier_provider", &S::classifier_provider},
      {"classifier_model", &S::classifier_model},
      {"classifier_min_bytes", &S::classifier_min_bytes},
      {"classifier_min_subturns", &S::classifier_min_subturns},
      {"classifier_timeout_sec", &S::classifier_timeout_sec},
      {"summary_timeout_sec", &S::summary_timeout_sec},
      {"classifier_max_output_tokens", &S::classifier_max_output_tokens},
  };
  return f;
}

inline const Fields<SummaryModelConfig>& SummaryModelFields() {
  using S = SummaryModelConfig;
  static const Fields<S> f = {
      {"provider", &S::provider},
      {"model", &S::model},
      {"thinking", &S::thinking},
      {"fallback_models", &S::fallback_models},
  };
  return f;
}

inline const Fields<VisionModelConfig>& VisionModelFields() {
  using S = VisionModelConfig;
  static const Fields<S> f = {
      {"provider", &S::provider},
      {"model", &S::model},
      {"max_bytes", &S::max_bytes},
      {"fallback_models", &S::fallback_models},
  };
  return f;
}

inline const Fields<ImageGenConfig>& ImageGenFields() {
  using S = ImageGenConfig;
  static const Fields<S> f = {
      {"protocol", &S::protocol}, {"provider", &S::provider}, {"model", &S::model},
      {"api_key", &S::api_key},   {"base_url", &S::base_url}, {"timeout_seconds", &S::timeout_seconds},
  };
  return f;
}

inline const Fields<TTSConfig>& TTSFields() {
  using S = TTSConfig;
  static const Fields<S> f = {
      {"protocol", &S::protocol}, {"provider", &S::provider}, {"model", &S::model},
      {"api_key", &S::api_key},   {"base_url", &S::base_url}, {"timeout_seconds", &S::timeout_seconds},
      {"voice", &S::voice},       {"format", &S::format},
  };
  return f;
}

inline const Fields<LeaderConfig>& LeaderFields() {
  using S = LeaderConfig;
  static const Fields<S> f = {
      {"provider", &S::provider},
      {"model", &S::model},
      {"workloom_server", &S::workloom_server},
      {"workloom_token", &S::workloom_token},
      {"max_rounds", &S::max_rounds},
      {"max_wakeup_seconds", &S::max_wakeup_seconds},
  };
  return f;
}

inline const Fields<BrowserConfig>& BrowserFields() {
  using S = BrowserConfig;
  static const Fields<S> f = {{"artifact_dir", &S::artifact_dir}, {"operations", &S::operations}};
  return f;
}

inline const Fields<BackupConfig>& BackupFields() {
  using S = BackupConfig;
  static const Fields<S> f = {{"retention_days", &S::retention_days}};
  return f;
}

inline const Fields<UpgradeConfig>& UpgradeFields() {
  using S = UpgradeConfig;
  static const Fields<S> f = {{"manifest_url", &S::manifest_url}, {"auto_check", &S::auto_check}};
  return f;
}

inline const Fields<LogConfig>& LogFields() {
  using S = LogConfig;
  static const Fields<S> f = {
      {"level", &S::level}, {"console", &S::console}, {"color", &S::color}, {"path", &S::path}};
  return f;
}

inline const Fields<ServeConfig>& ServeFields() {
  using S = ServeConfig;
  static const Fields<S> f = {{"token", &S::token}};
  return f;
}

// ---- tables with entries of their own ----

inline const Fields<AgentConfig>& AgentFields() {
  using S = AgentConfig;
  static const Fields<S> f = {
      {"default_provider", &S::default_provider},
      {"default_model", &S::default_model},
      {"default_mode", &S::default_mode},
      {"max_loop_steps", &S::max_loop_steps},
      {"sub_agent_timeout_seconds", &S::sub_agent_timeout_seconds},
      {"available_models", &S::available_models, ListRule::kUnion},
      {"default_effort", &S::default_effort},
      {"show_tools", &S::show_tools},
      {"show_think", &S::show_think},
      // Given at all, even empty: an empty list switches the fallback chain off.
      {"fallback_models", &S::fallback_models},
      {"fallback_cooldown_seconds", &S::fallback_cooldown_seconds},
  };
  return f;
}

inline const Fields<ProviderConfig>& ProviderFields() {
  using S = ProviderConfig;
  static const Fields<S> f = {
      {"name", &S::name},
      {"label", &S::label},
      {"type", &S::type},
      {"base_url", &S::base_url},
      {"api_key", &S::api_key},
      {"models", &S::models},
      {"timeout_seconds", &S::timeout_seconds},
      // The agent reads one effort table, so a later layer's replaces.
      {"effort", &S::effort},
  };
  return f;
}

inline const Fields<ModelOverride>& ModelOverrideFields() {
  using S = ModelOverride;
  static const Fields<S> f = {
      {"name", &S::name}, {"provider", &S::provider}, {"effort", &S::effort}, {"context_window", &S::context_window}};
  return f;
}

inline const Fields<EffortMap>& EffortFields() {
  using S = EffortMap;
  static const Fields<S> f = {{"type", &S::type}, {"low", &S::low},     {"medium", &S::medium},
                              {"high", &S::high}, {"xhigh", &S::xhigh}, {"max", &S::max}};
  return f;
}

inline const Fields<MCPServerConfig>& MCPServerFields() {
  using S = MCPServerConfig;
  static const Fields<S> f = {
      {"name", &S::name},       {"command", &S::command}, {"args", &S::args},
      {"env", &S::env},         {"disabled", &S::disabled}, {"type", &S::type},
      {"url", &S::url},         {"headers", &S::headers}, {"timeout_seconds", &S::timeout_seconds},
  };
  return f;
}

inline const Fields<ACPServerConfig>& ACPServerFields() {
  using S = ACPServerConfig;
  static const Fields<S> f = {
      {"name", &S::name},
      {"command", &S::command},
      {"args", &S::args},
      {"env", &S::env},
      {"disabled", &S::disabled},
      {"timeout_seconds", &S::timeout_seconds},
      {"tool_name", &S::tool_name},
      {"description", &S::description},
  };
  return f;
}

// See the note at the top of the file.
template <typename TableFn, typename ListFn>
void VisitSchema(TableFn&& table, ListFn&& list) {
  table("agent", &Config::agent, AgentFields());
  list("providers", &Config::providers, ProviderFields());
  list("models", &Config::models, ModelOverrideFields());
  table("terminal", &Config::terminal, TerminalFields());
  table("tools", &Config::tools, ToolsFields());
  table("memory", &Config::memory, MemoryFields());
  table("embedding", &Config::embedding, EmbeddingFields());
  table("compression", &Config::compression, CompressionFields());
  table("summary_model", &Config::summary_model, SummaryModelFields());
  table("vision_model", &Config::vision_model, VisionModelFields());
  table("image_gen", &Config::image_gen, ImageGenFields());
  table("tts", &Config::tts, TTSFields());
  table("leader", &Config::leader, LeaderFields());
  table("browser", &Config::browser, BrowserFields());
  list("mcp_servers", &Config::mcp_servers, MCPServerFields());
  list("acp_servers", &Config::acp_servers, ACPServerFields());
  table("backup", &Config::backup, BackupFields());
  table("upgrade", &Config::upgrade, UpgradeFields());
  table("log", &Config::log, LogFields());
  table("serve", &Config::serve, ServeFields());
}

}  // namespace pelmo::config::detail
