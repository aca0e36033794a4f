#include "pkg/compose/session.h"

#include <filesystem>
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/tools/memory/memory_tools.h"
#include "pkg/compose/child_tools.h"
#include "pkg/config/config.h"
#include "pkg/llm/registry.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/tools/builtin/backup.h"

namespace pelmo::compose {

namespace fs = std::filesystem;

namespace {

// Old file backups of the project are swept once per session, on the
// agent's own task group: a sweep still walking the tree when the process
// exits would race its static destructors.
std::function<void(const kit::Context&)> BackupSweep(const config::Config& cfg, const std::string& cwd) {
  tools::builtin::SetBackupRetentionDays(cfg.backup.retention_days);
  return [dir = (fs::path(platform::ProjectConfigDir(cwd.empty() ? std::string(".") : cwd)) / "backups").string()](
             const kit::Context& ctx) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    tools::builtin::SweepBackupsRecursive(dir);
    log::Info(ctx, "agent.backup_sweep_done", "dir", dir);
  };
}

// A sub-agent's options: its parent's services, the settings the runner
// chose, and a registry of the tools it asked for.
errs::Result<std::shared_ptr<agent::Agent>> BuildSubAgent(const agent::SubAgentSeed& seed) {
  const agent::Options& p = *seed.parent;
  bool want_scratch = false;
  // A leader worker carries out a whole task with every tool its parent has.
  auto reg = seed.request ? SubAgentTools(*p.tool_reg, *seed.request, want_scratch) : p.tool_reg;
  agent::Options o;
  o.config = p.config;
  o.llm_reg = p.llm_reg;
  o.tool_reg = reg;
  o.bg_tasks = p.bg_tasks;
  o.bg_driver = p.bg_driver;
  o.pty_sessions = p.pty_sessions;
  o.session_client = p.session_client;
  o.skills = p.skills;
  o.mcp_clients = p.mcp_clients;
  o.cwd = p.cwd;
  o.mode = seed.mode;
  o.project_instructions = p.project_instructions;
  o.instructions_raw = p.instructions_raw;
  o.instructions_cache_file = p.instructions_cache_file;
  o.shell_name = p.shell_name;
  o.provider = seed.provider;
  o.model = seed.model;
  o.effort = seed.effort;
  o.max_loop_steps = seed.max_loop_steps;
  o.sub_agent_id = seed.sub_agent_id;
  o.parent_session_id = seed.parent_session_id;
  o.single_turn = p.single_turn;
  // The child acts for the same user as its parent: whatever the parent's
  // front end asks before a tool runs, it asks for the child's calls too.
  o.permission_gate = p.permission_gate;
  o.sub_agent_factory = p.sub_agent_factory;
  auto child = agent::Agent::New(std::move(o));
  if (!child) return child;
  if (want_scratch) AddScratchTool(*reg, (*child)->Pins());
  return child;
}

}  // namespace

std::string AgentMode(std::string_view mode) {
  return mode == "primary-bypass" ? std::string("primary") : std::string(mode);
}

std::shared_ptr<const llm::Registry> NewProviderRegistry(const config::Config& cfg) {
  return std::make_shared<llm::Registry>(llm::NewRegistry(cfg.providers, cfg.agent.default_provider));
}

std::string SessionStoreRoot() { return (fs::path(platform::UserConfigDir()) / "projects").string(); }

std::shared_ptr<session::Store> OpenSessionStore() { return session::NewFileStore(SessionStoreRoot()); }

agent::SubAgentFactory SubAgentSessions() {
  return [](const agent::SubAgentSeed& seed) -> errs::Result<std::shared_ptr<agent::Agent>> {
    SessionSpec spec;
    spec.parent = &seed;
    auto built = BuildSession(seed.parent->config, seed.parent->cwd, std::move(spec));
    if (!built) return errs::Fail(built.error());
    return std::move(built->agent);
  };
}

errs::Result<Session> BuildSession(std::shared_ptr<config::Config> cfg, const std::string& cwd, SessionSpec spec) {
  if (spec.parent) {
    auto child = BuildSubAgent(*spec.parent);
    if (!child) return errs::Fail(child.error());
    return Session{nullptr, nullptr, std::move(*child)};
  }

  Session s;
  const bool whole = spec.over == nullptr;
  if (whole) {
    s.llm_reg = NewProviderRegistry(*cfg);
    auto bundle = spec.build_bundle ? spec.build_bundle(*cfg, cwd) : BuildDefault(*cfg, cwd, spec.build);
    if (!bundle) return errs::Fail(errs::Error::Wrap("build default bundle", bundle.error()));
    if (!*bundle) return errs::Fail("build default bundle: no bundle");
    s.bundle = std::shared_ptr<DefaultBundle>(std::move(*bundle));
  } else {
    s.llm_reg = spec.over->llm_reg;
    s.bundle = spec.over->bundle;
  }

  agent::Options ao;
  if (s.bundle) s.bundle->FillOptions(ao);
  if (!spec.keep_session_file) ao.sessions = nullptr;
  ao.config = cfg;
  ao.llm_reg = s.llm_reg;
  ao.cwd = cwd;
  ao.session_id = spec.session_id;
  ao.skip_session_load = spec.skip_session_load;
  ao.provider = spec.provider;
  ao.model = spec.model;
  ao.mode = AgentMode(spec.mode);
  ao.agent_id = spec.agent_id;
  ao.single_turn = spec.single_turn;
  ao.permission_gate = std::move(spec.permission_gate);
  ao.on_save_failed = std::move(spec.on_save_failed);
  ao.scheduler_get = std::move(spec.scheduler_get);
  ao.sub_agent_factory = SubAgentSessions();
  ao.chores.push_back(BackupSweep(*cfg, cwd));
  auto made = agent::Agent::New(std::move(ao));
  if (!made) {
    if (!whole) return errs::Fail(made.error());
    s.bundle->Close();
    return errs::Fail(errs::Error::Wrap("build agent", made.error()));
  }
  s.agent = std::move(*made);
  // A deleted memory's vectors go with it, through this session's agent.
  if (cfg->memory.enable && s.bundle->tools) {
    if (auto del = std::dynamic_pointer_cast<tools::memtools::DeleteMemoryTool>(s.bundle->tools->Get("delete_memory"))) {
      std::weak_ptr<agent::Agent> weak = s.agent;
      del->SetCompactAfter([weak](memory::Layer layer) {
        if (auto a = weak.lock()) (void)a->CompactMemoryLayer(memory::LayerName(layer));
      });
    }
  }
  return s;
}

}  // namespace pelmo::compose
