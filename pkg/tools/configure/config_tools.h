// The configuration assistant: `configure`, which hands a plain-language
// intent to a configuration sub-agent, and the four tools that sub-agent
// works with: `config_read` (both layers with a parse check),
// `config_validate` (a proposed text or a file, nothing written),
// `config_check_model` (a one-token request that proves a model answers) and
// `config_write` (validate, back up, replace one layer's file). Every session
// registers the five; the last four are hidden from the main model
// (HiddenToolNames) and offered to the sub-agent only.
//
// Nothing is reloaded: a written file takes effect in the next session.
//
// A project's configuration file is reached only through the project state
// folder the session opened (ExecEnv::project_dir, held as one directory
// descriptor: platform/state_dir.h): its read, lock, backup, pruning and
// atomic replacement all go through that descriptor and follow no link at
// any level. A session without a project state folder of its own (its
// .pelmo passed over, or its state in the user state folder) has no project
// scope. The user's own config.toml may be a link into their dotfiles: it
// is read through it, and the file it names replaced, the link kept.
//
// API keys never reach the model in the clear: config_read shows them masked
// ("****" and the last four characters, config/secrets.h). A mask that comes
// back in content given to config_validate or config_write stands for its
// stored key only at the key's own place of the user's file, under the
// address it was stored with (config/secret_places.h); anywhere else, and
// anywhere in a project file, the write is refused. config_check_model,
// which sends a request, puts a masked api_key back only into a provider
// entry with the name, type and base_url of an entry that stores that key,
// and refuses to probe otherwise.
//
// The tools keep no state between calls and are safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::configure {

// The five tools in the order they are registered.
std::vector<std::shared_ptr<Tool>> NewConfigTools();
// config_read, config_validate, config_check_model, config_write.
const std::vector<std::string>& HiddenToolNames();

// config.toml in the user state directory.
std::string UserConfigPath();
// The project layer's file: config.toml in project_dir, the project state
// folder the session opened for cwd (the nearest .pelmo at or above it that
// is the user's own), so a session in a project's subfolder edits the
// project's file. Refused ("project scope unavailable: ...", saying why):
// a blank cwd ("project scope unavailable (no working directory)") or
// project_dir; a .pelmo between cwd and project_dir that the session's
// search passed over; project_dir being the user state folder (a folder
// under the home folder without a .pelmo of its own: its config.toml is the
// user file) or a folder of the user's kept for a project elsewhere; a
// project_dir not of cwd, or not opened as a state folder in this process.
errs::Result<std::string> ProjectConfigPath(std::string_view cwd, std::string_view project_dir);
// The file of a scope word (trimmed, any case): "", "user" and "global" the
// user file; "project" and "local" the project file. Errors: "unknown scope
// %q (use \"user\" or \"project\")" quoting the word as given, and
// ProjectConfigPath's.
errs::Result<std::string> ConfigPathForScope(std::string_view scope, std::string_view cwd,
                                            std::string_view project_dir);
// False for "project" and "local", true for every other word.
bool ScopeRequiresProviders(std::string_view scope);

// The configuration sub-agent's prompt for an intent (appended untrimmed).
std::string ConfigurePrompt(std::string_view intent);

// How long config_check_model waits for a deciding event.
inline constexpr std::chrono::milliseconds kProbeLimit{20000};

class ConfigCheckModelTool : public Tool, public HasSafety {
 public:
  // limit: the probe's time limit (tests shorten it).
  explicit ConfigCheckModelTool(std::chrono::milliseconds limit = kProbeLimit) : limit_(limit) {}
  std::string Description() const override;
  // Outcomes, all normal results from the provider lookup on:
  //  "✓ p/m 可达（Nms）"            a text delta, usage or finish arrived;
  //  "❌ p/m 返回错误：..."          the stream reported an error;
  //  "❌ p/m 不可达：..."            the request could not be started;
  //  "⚠️ p/m 未验证：..."            the stream closed, the time limit passed
  //                                 or the call was cancelled before any
  //                                 deciding event: never counted as reachable.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "config_check_model"; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
  // Mutating when the input proposes a file (content not blank): the probe
  // then goes to an address the caller chose.
  Safety SafetyForInput(std::string_view input) const override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace pelmo::tools::configure
