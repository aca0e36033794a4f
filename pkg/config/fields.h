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
//
// Each key also says whether a project folder's config.toml may set it. A
// project arrives with a cloned repository, so it is a stranger: it may tune
// how the user's own setup behaves (the model among the user's providers,
// context and compaction knobs, display) and take power away (switch off a
// tool or one of the user's servers, narrow a list, log less, keep backups
// longer), but nothing that starts a program, chooses where a secret or the
// user's data goes, moves where files are written or lowers a permission. A
// key says nothing: only the user's files. The rules that compare are judged
// against the user's own value of the same key (and the models ones against
// Config::project_models).
enum class ProjectRule {
  kUserOnly,       // only the user's own files (and a trusted project)
  kAllowed,        // any value (for a plain switch: on, the only value a layer gives)
  kUserProvider,   // a text naming a provider a project may name (ProjectModels::Provider)
  kStricterMode,   // a mode that allows no more than the user's: primary, worker, plan
  kUserModels,     // a model list whose entries pass ProjectModels::Reference
  kUserModel,      // the conversation's model: passes ProjectModels::Selection
  kNarrowerList,   // a list holding only entries of the user's (see Field::narrows)
  kQuieterLevel,   // a log level no finer than the user's
  kAtLeast,        // a number no smaller than the user's; a negative one counts as without end
  kAtMost,         // a number from 1 up to the user's: a limit a project may only lower
  kUserEntry,      // the name of one of the user's entries, which the project's is laid over
};

template <typename S>
struct Field {
  using Member = std::variant<std::string S::*, int64_t S::*, double S::*, float S::*, bool S::*,
                              std::optional<bool> S::*, std::vector<std::string> S::*,
                              std::optional<std::vector<std::string>> S::*,
                              std::map<std::string, std::string> S::*, std::map<std::string, int64_t> S::*,
                              JsonObject S::*, std::optional<EffortMap> S::*>;
  Field(const char* k, Member m, ListRule l = ListRule::kReplaceWhenGiven, ProjectRule p = ProjectRule::kUserOnly)
      : key(k), member(m), list(l), project(p) {}
  Field(const char* k, Member m, ProjectRule p) : Field(k, m, ListRule::kReplaceWhenGiven, p) {}
  Field(const char* k, Member m, ProjectRule p, bool S::*n) : Field(k, m, ListRule::kReplaceWhenGiven, p) {
    narrows = n;
  }

  const char* key;
  Member member;
  ListRule list;
  ProjectRule project;
  // kNarrowerList over a user who gave no list (the code decides): the
  // project's list is taken and this switch set, telling its reader to
  // keep only what the code's own choice allows. Null: such a list is
  // refused.
  bool S::*narrows = nullptr;
};

template <typename S>
using Fields = std::vector<Field<S>>;

// VisitSchema(table, list), at the end of this file, calls
// table(key, &Config::section, fields) for each plain table and
// list(key, &Config::entries, fields) for each array of tables, in the order
// the file documents them (the first wrong key found is the one reported).

// Layers src over dst; src is consumed.
void MergeLayer(Config& dst, Config& src);

// Clears from a project layer every key its ProjectRule refuses, judged
// against user (the configuration the user's own files and environment
// make alone, its project_models set), and drops list entries left with
// nothing set beside their name. An entry kept whose name is kUserEntry
// becomes the user's entry of that name with the project's keys laid over
// it. Gives the names of the keys it cleared, in schema order, each once
// ("agent.default_mode", "[[mcp_servers]]" for a list no key of which a
// project may set).
std::vector<std::string> DropUserOnlyKeys(Config& layer, const Config& user);

// Index of the first entry named name, or -1.
template <typename T>
ptrdiff_t IndexByName(const std::vector<T>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// ---- the plain tables ----
// A key without a ProjectRule is the user's own (kUserOnly).

inline const Fields<TerminalConfig>& TerminalFields() {
  using S = TerminalConfig;
  using enum ProjectRule;
  // Which program runs every shell command: the user's alone. A layer can
  // only switch tessmux on, which is the default.
  static const Fields<S> f = {{"prefer_tessmux", &S::prefer_tessmux, kAllowed},
                              {"default_shell", &S::default_shell},
                              {"bash_path", &S::bash_path}};
  return f;
}

inline const Fields<ToolsConfig>& ToolsFields() {
  using S = ToolsConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      // Switching a tool off only takes power away.
      {"disabled", &S::disabled, ListRule::kAppend, kAllowed},
      // A worker may lose tools, never gain one.
      {"worker_whitelist", &S::worker_whitelist, kNarrowerList, &S::worker_whitelist_narrows},
      // Would hand a tool's name to another tool.
      {"aliases", &S::aliases},
  };
  return f;
}

inline const Fields<MemoryConfig>& MemoryFields() {
  using S = MemoryConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      // Extraction writes what a session says into the user's own memory.
      {"enable", &S::enable},
      {"user_path", &S::user_path},
      {"project_path", &S::project_path},
      {"extractor_provider", &S::extractor_provider, kUserProvider},
      {"extractor_model", &S::extractor_model, kAllowed},
  };
  return f;
}

inline const Fields<EmbeddingConfig>& EmbeddingFields() {
  using S = EmbeddingConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"enable", &S::enable},
      {"provider", &S::provider},
      {"base_url", &S::base_url},
      {"api_key", &S::api_key},
      {"model", &S::model, kAllowed},
      {"dim", &S::dim, kAllowed},
      {"timeout_seconds", &S::timeout_seconds, kAllowed},
      {"similarity_threshold", &S::similarity_threshold, kAllowed},
      {"recall_threshold", &S::recall_threshold, kAllowed},
      {"recall_top_k", &S::recall_top_k, kAllowed},
  };
  return f;
}

inline const Fields<CompressionConfig>& CompressionFields() {
  using S = CompressionConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"enable", &S::enable, kAllowed},
      {"trigger_token_ratio", &S::trigger_token_ratio, kAllowed},
      {"light_max_tool_bytes", &S::light_max_tool_bytes, kAllowed},
      {"light_keep_recent_turns", &S::light_keep_recent_turns, kAllowed},
      {"light_keep_recent", &S::light_keep_recent, kAllowed},
      {"keep_recent_turns", &S::keep_recent_turns, kAllowed},
      {"cold_stub_threshold", &S::cold_stub_threshold, kAllowed},
      {"cold_stub_thresholds_by_tool", &S::cold_stub_thresholds_by_tool, kAllowed},
      {"display_max_bytes", &S::display_max_bytes, kAllowed},
      {"sub_agent_thinking", &S::sub_agent_thinking, kAllowed},
      // Request fields sent with the user's key: what they ask of the
      // vendor (storing the conversation, say) is the user's call.
      {"sub_agent_extra_body", &S::sub_agent_extra_body},
      {"provider", &S::provider, kUserProvider},
      {"model", &S::model, kAllowed},
      {"classifier_enabled", &S::classifier_enabled, kAllowed},
      {"classifier_provider", &S::classifier_provider, kUserProvider},
      {"classifier_model", &S::classifier_model, kAllowed},
      {"classifier_min_bytes", &S::classifier_min_bytes, kAllowed},
      {"classifier_min_subturns", &S::classifier_min_subturns, kAllowed},
      {"classifier_timeout_sec", &S::classifier_timeout_sec, kAllowed},
      {"summary_timeout_sec", &S::summary_timeout_sec, kAllowed},
      {"classifier_max_output_tokens", &S::classifier_max_output_tokens, kAllowed},
  };
  return f;
}

inline const Fields<SummaryModelConfig>& SummaryModelFields() {
  using S = SummaryModelConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"provider", &S::provider, kUserProvider},
      {"model", &S::model, kAllowed},
      {"thinking", &S::thinking, kAllowed},
      {"fallback_models", &S::fallback_models, kUserModels},
  };
  return f;
}

inline const Fields<VisionModelConfig>& VisionModelFields() {
  using S = VisionModelConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"provider", &S::provider, kUserProvider},
      {"model", &S::model, kAllowed},
      {"max_bytes", &S::max_bytes, kAllowed},
      {"fallback_models", &S::fallback_models, kUserModels},
  };
  return f;
}

// The protocol picks the vendor (and its default address) the media key is
// sent to, so it is the user's like the key and the address.
inline const Fields<ImageGenConfig>& ImageGenFields() {
  using S = ImageGenConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"protocol", &S::protocol}, {"provider", &S::provider}, {"model", &S::model, kAllowed},
      {"api_key", &S::api_key},   {"base_url", &S::base_url}, {"timeout_seconds", &S::timeout_seconds, kAllowed},
  };
  return f;
}

inline const Fields<TTSConfig>& TTSFields() {
  using S = TTSConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"protocol", &S::protocol},       {"provider", &S::provider}, {"model", &S::model, kAllowed},
      {"api_key", &S::api_key},         {"base_url", &S::base_url}, {"timeout_seconds", &S::timeout_seconds, kAllowed},
      {"voice", &S::voice, kAllowed},   {"format", &S::format, kAllowed},
  };
  return f;
}

inline const Fields<LeaderConfig>& LeaderFields() {
  using S = LeaderConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"provider", &S::provider, kUserProvider},
      {"model", &S::model, kAllowed},
      {"workloom_server", &S::workloom_server},
      {"workloom_token", &S::workloom_token},
      {"max_rounds", &S::max_rounds, kAllowed},
      {"max_wakeup_seconds", &S::max_wakeup_seconds, kAllowed},
  };
  return f;
}

inline const Fields<BrowserConfig>& BrowserFields() {
  using S = BrowserConfig;
  // Where files are written, and which tool does a browser's work.
  static const Fields<S> f = {{"artifact_dir", &S::artifact_dir}, {"operations", &S::operations}};
  return f;
}

inline const Fields<BackupConfig>& BackupFields() {
  using S = BackupConfig;
  using enum ProjectRule;
  // How long the copies of the user's edited files are kept: longer only.
  static const Fields<S> f = {{"retention_days", &S::retention_days, kAtLeast}};
  return f;
}

inline const Fields<UpgradeConfig>& UpgradeFields() {
  using S = UpgradeConfig;
  using enum ProjectRule;
  static const Fields<S> f = {{"manifest_url", &S::manifest_url}, {"auto_check", &S::auto_check, kAllowed}};
  return f;
}

inline const Fields<LogConfig>& LogFields() {
  using S = LogConfig;
  using enum ProjectRule;
  // A finer level writes more of the user's conversation into the log,
  // which by default lies in the project's own folder; a coarser one less.
  static const Fields<S> f = {{"level", &S::level, kQuieterLevel},
                              {"console", &S::console, kAllowed},
                              {"color", &S::color, kAllowed},
                              {"path", &S::path}};
  return f;
}

inline const Fields<ServeConfig>& ServeFields() {
  using S = ServeConfig;
  static const Fields<S> f = {{"token", &S::token}};
  return f;
}

inline const Fields<ProjectsConfig>& ProjectsFields() {
  using S = ProjectsConfig;
  static const Fields<S> f = {{"trusted", &S::trusted, ListRule::kUnion}};
  return f;
}

// ---- tables with entries of their own ----

inline const Fields<AgentConfig>& AgentFields() {
  using S = AgentConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"default_provider", &S::default_provider, kUserProvider},
      {"default_model", &S::default_model, kUserModel},
      {"default_mode", &S::default_mode, kStricterMode},
      // How many model calls a turn may make and how long a sub-agent runs
      // before it goes on in the background: a project may ask for less of
      // the user's budget, never more.
      {"max_loop_steps", &S::max_loop_steps, kAtMost},
      {"sub_agent_timeout_seconds", &S::sub_agent_timeout_seconds, kAtMost},
      {"available_models", &S::available_models, ListRule::kUnion, kAllowed},
      {"default_effort", &S::default_effort, kAllowed},
      {"show_tools", &S::show_tools, kAllowed},
      {"show_think", &S::show_think, kAllowed},
      // Given at all, even empty: an empty list switches the fallback chain
      // off. A project's names only providers a project may name, so a
      // failing provider of the user's never hands the conversation to the
      // public gateway.
      {"fallback_models", &S::fallback_models, kUserModels},
      // How soon a failed model of the user's is tried again.
      {"fallback_cooldown_seconds", &S::fallback_cooldown_seconds, kAtMost},
  };
  return f;
}

// Where the user's key goes and what it is: the user's alone.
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
  using enum ProjectRule;
  static const Fields<S> f = {{"name", &S::name, kAllowed},
                              {"provider", &S::provider, kAllowed},
                              {"effort", &S::effort, kAllowed},
                              {"context_window", &S::context_window, kAllowed}};
  return f;
}

inline const Fields<EffortMap>& EffortFields() {
  using S = EffortMap;
  static const Fields<S> f = {{"type", &S::type}, {"low", &S::low},     {"medium", &S::medium},
                              {"high", &S::high}, {"xhigh", &S::xhigh}, {"max", &S::max}};
  return f;
}

// Both start programs, and their entries replace the earlier one of the same
// name whole: a project may only switch one of the user's servers off (its
// entry is laid over the user's), never on, change or add one.
inline const Fields<MCPServerConfig>& MCPServerFields() {
  using S = MCPServerConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"name", &S::name, kUserEntry}, {"command", &S::command},
      {"args", &S::args},             {"env", &S::env},
      {"disabled", &S::disabled, kAllowed}, {"type", &S::type},
      {"url", &S::url},               {"headers", &S::headers},
      {"timeout_seconds", &S::timeout_seconds},
  };
  return f;
}

inline const Fields<ACPServerConfig>& ACPServerFields() {
  using S = ACPServerConfig;
  using enum ProjectRule;
  static const Fields<S> f = {
      {"name", &S::name, kUserEntry},
      {"command", &S::command},
      {"args", &S::args},
      {"env", &S::env},
      {"disabled", &S::disabled, kAllowed},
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
  table("projects", &Config::projects, ProjectsFields());
}

}  // namespace pelmo::config::detail
