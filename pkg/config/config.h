// The configuration of one pelmo process: one record of tables read from
// TOML files and the environment on top of built-in defaults (see load.h for
// the layering), plus the questions front ends ask about configured
// providers and models.
//
// A default-constructed Config is the empty record a configuration file is
// decoded into (every text empty, every number 0, every switch off, every
// optional value absent); Defaults() gives the built-in defaults.
//
// Config is a plain value: copies are deep and independent. It is not
// synchronized; the process builds it once before other threads read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/config/project_models.h"
#include "pkg/jsonkit/json_object.h"

namespace pelmo::config {

// The built-in free gateway: appended as the last provider in layered mode
// unless a provider of that name is configured. A configured provider named
// kFreeProviderName replaces it whole, which is how its address or
// credential are changed.
inline constexpr std::string_view kFreeProviderName = "kilo-free";
inline constexpr std::string_view kFreeModel = "kilo-auto/free";
inline constexpr std::string_view kFreeFallbackRef = "kilo-free/kilo-auto/free";
inline constexpr std::string_view kFreeBaseURL = "https://api.kilo.ai/api/openrouter";
// Not a secret: the placeholder the gateway accepts for keyless use.
inline constexpr std::string_view kFreeAPIKey = "quietfern";

// The example update manifest the first-start template shows, commented
// out: no release server is built in, so an empty upgrade.manifest_url
// means there is nothing to check.
inline constexpr std::string_view kDefaultUpgradeManifestURL =
    "https://updates.example/pelmo/manifest.json";

// A table of arbitrary TOML values kept as a JSON object, for keys whose
// values are passed on as JSON request fields.
using JsonObject = jsonkit::JsonObject;

// Provider values for the effort words.
struct EffortMap {
  std::string type;  // "budget": values are thinking-token budgets; else level words
  std::string low;
  std::string medium;
  std::string high;
  std::string xhigh;
  std::string max;

  // The value for "low", "medium", "high", "xhigh" or "max" (exact, lower
  // case); empty for any other word. Never the type.
  std::string Lookup(std::string_view effort) const;
};

// Lookup on a map that may be absent: empty text when it is.
std::string Lookup(const std::optional<EffortMap>& map, std::string_view effort);

struct AgentConfig {
  std::string default_provider;
  std::string default_model;
  std::string default_mode;
  int64_t max_loop_steps = 0;
  int64_t sub_agent_timeout_seconds = 0;
  std::vector<std::string> available_models;
  std::string default_effort;
  std::optional<bool> show_tools;  // unset counts as on
  std::optional<bool> show_think;  // unset counts as on
  // Unset and empty differ: an empty list switches the fallback chain off.
  std::optional<std::vector<std::string>> fallback_models;
  int64_t fallback_cooldown_seconds = 0;
};

struct ProviderConfig {
  std::string name;
  std::string label;
  std::string type;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  int64_t timeout_seconds = 0;
  std::optional<EffortMap> effort;
  // Not read from a key: non-empty when the entry holds a key the program
  // does not know (a misspelt base_url would send api_key to the vendor's
  // default address), the text naming it. Such an entry stays in the list,
  // so it still counts as the user's own provider, but no client is built
  // for it (llm::NewRegistry keeps this as its failure).
  std::string unusable;
};

struct ModelOverride {
  std::string name;
  std::string provider;
  std::optional<EffortMap> effort;
  int64_t context_window = 0;
};

// One selectable model as front ends list it.
struct ModelEntry {
  std::string provider;
  std::string provider_label;
  std::string type;
  std::string name;

  bool operator==(const ModelEntry&) const = default;
};

struct TerminalConfig {
  bool prefer_tessmux = false;
  std::string default_shell;
  std::string bash_path;
};

struct ToolsConfig {
  std::vector<std::string> disabled;
  // The tools of mode "worker"; empty: those that declare themselves worker
  // tools (tools::ToolFacts::worker_default).
  std::vector<std::string> worker_whitelist;
  // Not read from a key: the list came from a project folder over a user
  // who left the choice to the tools, so it only narrows it: a tool is a
  // worker's when the list names it and it declares itself one.
  bool worker_whitelist_narrows = false;
  std::map<std::string, std::string> aliases;
};

struct MemoryConfig {
  bool enable = false;
  std::string user_path;
  std::string project_path;
  std::string extractor_provider;
  std::string extractor_model;
};

struct EmbeddingConfig {
  bool enable = false;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
  int64_t dim = 0;
  int64_t timeout_seconds = 0;
  float similarity_threshold = 0;
  float recall_threshold = 0;
  int64_t recall_top_k = 0;
};

struct CompressionConfig {
  bool enable = false;
  double trigger_token_ratio = 0;
  int64_t light_max_tool_bytes = 0;
  int64_t light_keep_recent_turns = 0;
  int64_t light_keep_recent = 0;
  int64_t keep_recent_turns = 0;
  int64_t cold_stub_threshold = 0;
  // Per-tool thresholds; empty: each tool's declared one
  // (tools::ToolFacts::cold_stub_threshold). With entries it replaces them all.
  std::map<std::string, int64_t> cold_stub_thresholds_by_tool;
  int64_t display_max_bytes = 0;
  bool sub_agent_thinking = false;
  JsonObject sub_agent_extra_body;
  std::string provider;
  std::string model;
  bool classifier_enabled = false;
  std::string classifier_provider;
  std::string classifier_model;
  int64_t classifier_min_bytes = 0;
  int64_t classifier_min_subturns = 0;
  int64_t classifier_timeout_sec = 0;
  int64_t summary_timeout_sec = 0;
  int64_t classifier_max_output_tokens = 0;
};

struct SummaryModelConfig {
  std::string provider;
  std::string model;
  bool thinking = false;
  std::vector<std::string> fallback_models;
};

struct VisionModelConfig {
  std::string provider;
  std::string model;
  int64_t max_bytes = 0;
  std::vector<std::string> fallback_models;
};

struct ImageGenConfig {
  std::string protocol;
  std::string provider;  // older name of protocol
  std::string model;
  std::string api_key;
  std::string base_url;
  int64_t timeout_seconds = 0;
};

struct TTSConfig {
  std::string protocol;
  std::string provider;  // older name of protocol
  std::string model;
  std::string api_key;
  std::string base_url;
  int64_t timeout_seconds = 0;
  std::string voice;
  std::string format;
};

struct LeaderConfig {
  std::string provider;
  std::string model;
  std::string workloom_server;
  std::string workloom_token;
  int64_t max_rounds = 0;
  // The longest a timed wake-up of a leader plan waits, in seconds; 0: as
  // long as the plan asks.
  double max_wakeup_seconds = 0;
};

struct BrowserConfig {
  std::string artifact_dir;
  std::map<std::string, std::string> operations;
};

struct MCPServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool disabled = false;
  std::string type;
  std::string url;
  std::map<std::string, std::string> headers;
  int64_t timeout_seconds = 0;
};

struct ACPServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool disabled = false;
  int64_t timeout_seconds = 0;
  std::string tool_name;
  std::string description;
};

struct BackupConfig {
  int64_t retention_days = 0;
};

struct UpgradeConfig {
  std::string manifest_url;
  std::optional<bool> auto_check;

  // auto_check when set, else true.
  bool AutoCheckEnabled() const { return auto_check.value_or(true); }
};

struct LogConfig {
  std::string level;
  bool console = false;
  bool color = false;
  std::string path;
};

// `pelmo serve`.
struct ServeConfig {
  // The bearer token every request must present; empty: a fresh one is made
  // at each start. Only the user's own configuration may set it.
  std::string token;
};

// Project folders the user trusts: a project's .pelmo/config.toml at or
// under one of them applies whole, like the user's own file. Elsewhere a
// project layer sets only the keys the schema lets a project set. Only the
// user's own configuration names them.
struct ProjectsConfig {
  std::vector<std::string> trusted;  // absolute paths
};

// A model reference split into provider (possibly empty) and model.
struct ModelRef {
  std::string provider;
  std::string model;
};

// MatchModel's answer: a name, or no name and the candidates (empty when
// nothing matched, two or more when ambiguous).
struct ModelMatch {
  std::string name;
  std::vector<std::string> candidates;
};

struct Config {
  AgentConfig agent;
  std::vector<ProviderConfig> providers;
  std::vector<ModelOverride> models;
  TerminalConfig terminal;
  ToolsConfig tools;
  MemoryConfig memory;
  EmbeddingConfig embedding;
  CompressionConfig compression;
  SummaryModelConfig summary_model;
  VisionModelConfig vision_model;
  ImageGenConfig image_gen;
  TTSConfig tts;
  LeaderConfig leader;
  BrowserConfig browser;
  std::vector<MCPServerConfig> mcp_servers;
  std::vector<ACPServerConfig> acp_servers;
  BackupConfig backup;
  UpgradeConfig upgrade;
  LogConfig log;
  ServeConfig serve;
  ProjectsConfig projects;
  // Keys the files held that an environment variable replaced (the default
  // provider's, by QUILLO_API_KEY). Never used to reach a service and never
  // written back: kept so that a variable carrying one can still be withheld
  // from the programs we start.
  std::vector<std::string> replaced_keys;

  // Not read from a key: the project state directory Load resolved for its
  // working directory (the nearest .pelmo at or above it that is this
  // user's), and that working directory. A session in the same directory
  // takes the folder from here, so it is searched, checked and warned about
  // once per start.
  std::string project_dir;
  std::string project_dir_for;

  // Not read from a key: what a project folder may name of the user's
  // providers and models, judged against the user's own files. Load sets
  // it; agent profiles from a project's agents folder are held to it.
  ProjectModels project_models;

  // Not read from a key: what reading the files found and ignored (unknown
  // keys and tables), each a whole sentence naming the key, its table and
  // the file, in the order of the files. Front ends show them at start.
  std::vector<std::string> warnings;

  // The models that may be offered for selection: providers in order and
  // their models in order, filtered by agent.available_models (the default
  // model always passes), each provider/model pair once.
  std::vector<ModelEntry> VisibleModels() const;
  // Splits "provider/model" when the text before the first "/" names a
  // configured provider; otherwise the whole trimmed reference is the model.
  ModelRef SplitModelRef(std::string_view ref) const;
  // An exact visible name, else the single visible name containing the query
  // case-insensitively, else the candidates.
  ModelMatch MatchModel(std::string_view query) const;
  bool ModelAllowed(std::string_view model) const;
  // The first provider whose models list the model exactly; empty when none.
  std::string ProviderForModel(std::string_view model) const;
  bool ProviderServesModel(std::string_view provider, std::string_view model) const;
  // The label of the first provider of that name, or its name when the label
  // is empty; the given name when no provider has it.
  std::string ProviderLabel(std::string_view name) const;
  // A provider of that name is configured.
  bool IsProviderName(std::string_view name) const;
};

// The built-in defaults. Each call makes its own collections, so no two
// configurations share them.
Config Defaults();

// The provider's model list is empty or contains the model.
bool ProviderHasModel(const ProviderConfig& provider, std::string_view model);

// Which provider and model a restored session uses.
struct SessionModel {
  std::string provider;
  std::string model;
  bool fell_back = false;  // the defaults were taken instead of the stored pair
};
SessionModel ResolveSessionModel(const Config& cfg, std::string_view provider,
                                 std::string_view model);

}  // namespace pelmo::config
