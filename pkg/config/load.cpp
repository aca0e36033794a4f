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
#include "pkg/config/fields.h"
#include "pkg/config/secret_values.h"
#include "pkg/config/source.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/platform/dirs.h"

namespace pelmo::config {
namespace fs = std::filesystem;
namespace {

using errs::Error;
using errs::Kind;

errs::Status mergeFile(platform::Env& files, Config& cfg, const std::string& path) {
  auto layer = detail::DecodeFile(path, files);
  if (!layer) return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", layer.error(), path));
  detail::MergeLayer(cfg, *layer);
  return {};
}

// Whether the layer file at path is to be merged: nothing there, or a
// directory, is no layer. Something there that cannot be reached (a dangling
// or looping link, an unreadable state directory) is an error, never taken
// for a missing file: that would swap the user's settings for the defaults.
errs::Result<bool> exists(platform::Env& files, const std::string& path) {
  auto presence = detail::ProbeConfigFile(path, files);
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
    ptrdiff_t i = detail::IndexByName(cfg.providers, cfg.agent.default_provider);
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
  if (auto i = defaultProviderIndex(cfg)) {
    const std::string& own = cfg.providers[*i].api_key;
    if (!own.empty() && own != key) cfg.replaced_keys.push_back(own);
  }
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
  if (std::string v = env("QUILLO_API_KEY"); !v.empty()) {
    ProcessSecretValues()->Add(v);
    applyDefaultAPIKey(cfg, v);
  }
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

// A provider other than the built-in gateway.
bool hasOwnProvider(const Config& cfg) {
  for (const auto& p : cfg.providers) {
    if (p.name != kFreeProviderName) return true;
  }
  return false;
}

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

void fillLogPathDefault(Config& cfg, const platform::ProjectDirSearch& project) {
  if (!cfg.log.path.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string name = fmt::format("{:04d}-{:02d}-{:02d}.jsonl", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday);
  cfg.log.path = (fs::path(project.dir) / "logs" / name).string();
}

// A trusted folder must be absolute: a relative one would trust a different
// folder in each working directory. Others are named and left out.
void checkTrustedFolders(Config& cfg) {
  std::vector<std::string> kept;
  for (auto& t : cfg.projects.trusted) {
    if (fs::path(t).is_absolute()) {
      kept.push_back(std::move(t));
    } else {
      cfg.warnings.push_back(fmt::format("[projects] trusted: {} is not an absolute path; ignored", textutil::Quote(t)));
    }
  }
  cfg.projects.trusted = std::move(kept);
}

// Whether the two paths name one folder (links resolved by the kernel).
bool sameFolder(platform::Env& files, const std::string& a, const std::string& b) {
  platform::FileInfo x, y;
  return files.Stat(a, x) == 0 && files.Stat(b, y) == 0 && x.dev == y.dev && x.ino == y.ino;
}

// Whether the project state folder's config.toml applies whole: it is the
// user's own state folder (a working directory under the home folder with
// no .pelmo of its own), or the project folder it lies in is at or under a
// folder the user's own files trust. Judged on the folder holding the
// .pelmo, not on where a linked .pelmo leads: trust names the user's
// checkouts, and a link in one is taken only there.
bool trustedProject(platform::Env& files, const Config& alone, const std::string& project_dir) {
  if (sameFolder(files, project_dir, platform::UserConfigDir())) return true;
  return alone.project_models.Trusts(fs::path(project_dir).lexically_normal().parent_path().string());
}

// The steps of a layered load after the files: the environment, the
// built-in gateway and the derived defaults.
errs::Status finishLayered(Config& cfg, const platform::ProjectDirSearch& project) {
  applyEnv(cfg);
  normalizeMediaProtocolAlias(cfg);
  const bool had_providers = !cfg.providers.empty();
  ensureDefaultProvider(cfg);
  if (!had_providers) {
    if (cfg.agent.default_provider.empty()) cfg.agent.default_provider = std::string(kFreeProviderName);
    if (cfg.agent.default_model.empty()) cfg.agent.default_model = std::string(kFreeModel);
  }
  fillLogPathDefault(cfg, project);
  return Validate(cfg);
}

bool validProviderType(std::string_view type) {
  std::string t = textutil::ToLower(type);
  return t == "mock" || t == "anthropic" || t == "openai_chat" || t == "openai_responses";
}

}  // namespace

platform::ProjectDirSearch FindProjectDir(const std::string& start, const std::vector<std::string>& trusted) {
  platform::ProjectDirRules rules;
  rules.trusted = trusted;
  rules.fallback_parent = (fs::path(platform::UserConfigDir()) / kElsewhereDir).string();
  return platform::FindProjectConfigDir(start, rules);
}

std::string ProjectStateDir(const std::string& start) { return FindProjectDir(start, {}).dir; }

errs::Status MergeTOML(Config& cfg, std::string_view text, std::string_view source) {
  auto layer = detail::DecodeText(text, source);
  if (!layer) {
    return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", layer.error(), std::string(source)));
  }
  detail::MergeLayer(cfg, *layer);
  return {};
}

errs::Status Validate(Config& cfg) {
  if (cfg.agent.default_mode.empty()) cfg.agent.default_mode = "primary";
  if (cfg.agent.max_loop_steps < 1) cfg.agent.max_loop_steps = 99;
  if (cfg.agent.sub_agent_timeout_seconds < 1) cfg.agent.sub_agent_timeout_seconds = 180;
  if (cfg.agent.fallback_cooldown_seconds < 1) cfg.agent.fallback_cooldown_seconds = 60;
  // The public gateway is a default for a user who has no provider of their
  // own, never a silent fallback for someone else's: a failing provider of
  // the user's must not send the conversation to a service they never named.
  // Naming it (as a model, a provider or in fallback_models) still works.
  if (!cfg.agent.fallback_models.has_value() && hasProvider(cfg, kFreeProviderName) && !hasOwnProvider(cfg)) {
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
  return Load(platform::RealEnv(), cwd, explicit_path, skip_user, skip_project);
}

errs::Result<Config> Load(platform::Env& files, const std::string& cwd, const std::string& explicit_path,
                          bool skip_user, bool skip_project) {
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
  // The user's own file first: which folders it trusts decides whether a
  // .pelmo that is a link is the project's state folder.
  const std::string user = (fs::path(platform::UserConfigDir()) / "config.toml").string();
  if (!explicit_path.empty()) {
    if (auto st = mergeFile(files, cfg, explicit_path); !st) return errs::Fail(st.error());
  } else if (!skip_user) {
    auto present = exists(files, user);
    if (!present) return errs::Fail(present.error());
    if (*present) {
      if (auto st = mergeFile(files, cfg, user); !st) return errs::Fail(st.error());
    }
  }
  checkTrustedFolders(cfg);
  const platform::ProjectDirSearch project = FindProjectDir(wd, cfg.projects.trusted);
  cfg.project_dir = project.dir;
  cfg.project_dir_for = wd;
  cfg.warnings.insert(cfg.warnings.begin(), project.passed_over.begin(), project.passed_over.end());

  if (!explicit_path.empty()) {
    applyEnv(cfg);
    fillLogPathDefault(cfg, project);
    if (auto st = Validate(cfg); !st) return errs::Fail(st.error());
    // No project layer is read, but a project's agent profiles still are.
    cfg.project_models = ProjectModels(cfg);
    ProcessSecretValues()->Add(SecretValuesOf(cfg));
    return cfg;
  }

  // What a project is judged against: the configuration the user's own
  // files and environment make without it. Its errors are the load's own
  // and are reported when the whole configuration is validated.
  Config alone = cfg;
  (void)finishLayered(alone, project);
  cfg.project_models = ProjectModels(alone);
  alone.project_models = cfg.project_models;
  const std::string path = (fs::path(project.dir) / "config.toml").string();
  // A working folder with no project state folder of its own finds the
  // user's: its config.toml is the user's file, read once.
  const bool users_file = !skip_user && sameFolder(files, path, user);
  if (!skip_project && !users_file) {
    auto present = exists(files, path);
    if (!present) return errs::Fail(present.error());
    if (*present) {
      // Read only when it is the user's own file: a link to another
      // account's, or one others may rewrite, says nothing of the user, and
      // what it holds, broken or not, must not stop the start.
      if (auto own = platform::CheckOwnedByUs(path); !own) {
        cfg.warnings.push_back(fmt::format("{} is not read: {}", path, own.error().Text()));
      } else {
        auto layer = detail::DecodeFile(path, files);
        if (!layer) return errs::Fail(Error::Wrap(Kind::kConfig, "config.merge", layer.error(), path));
        if (!trustedProject(files, alone, project.dir)) {
          // A project folder arrives with a cloned repository: a stranger's
          // settings, of which only the harmless ones apply.
          const std::vector<std::string> dropped = detail::DropUserOnlyKeys(*layer, alone);
          if (!dropped.empty()) cfg.warnings.push_back(ProjectRefusal(path, dropped));
        }
        detail::MergeLayer(cfg, *layer);
      }
    }
  }
  if (auto st = finishLayered(cfg, project); !st) return errs::Fail(st.error());
  // From here on every tool result is masked for the keys the files and the
  // environment gave.
  ProcessSecretValues()->Add(SecretValuesOf(cfg));
  return cfg;
}

}  // namespace pelmo::config
