#include "pkg/compose/session.h"

#include <filesystem>
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/tools/memory/memory_tools.h"
#include "pkg/compose/child_tools.h"
#include "pkg/config/config.h"
#include "pkg/config/secret_values.h"
#include "pkg/llm/registry.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/session/session.h"
#include "pkg/tools/builtin/backup.h"

namespace pelmo::compose {

namespace fs = std::filesystem;

namespace {

// Old file backups of the project are swept once per session, on the
// agent's own task group: a sweep still walking the tree when the process
// exits would race its static destructors.
std::function<void(const kit::Context&)> BackupSweep(const config::Config& cfg, const std::string& project_dir) {
  tools::builtin::SetBackupRetentionDays(cfg.backup.retention_days);
  return [dir = (fs::path(project_dir) / "backups").string()](const kit::Context& ctx) {
    // Asked through Env, as the sweep lists: a `backups` that is a link is
    // no folder of the project's.
    platform::FileInfo info;
    if (platform::RealEnv().Stat(dir, info) != 0 || info.type != platform::FileInfo::Type::kDirectory) return;
    tools::builtin::SweepBackupsRecursive(dir);
    log::Info(ctx, "agent.backup_sweep_done", "dir", dir);
  };
}

// A sub-agent: its parent's options as SubAgentOptions makes them, and a
// registry of the tools it asked for.
errs::Result<std::shared_ptr<agent::Agent>> BuildSubAgent(const agent::SubAgentSeed& seed) {
  const agent::Options& p = *seed.parent;
  bool want_scratch = false;
  // A leader worker carries out a whole task with every tool its parent has.
  auto reg = seed.request ? SubAgentTools(*p.tool_reg, *seed.request, want_scratch) : p.tool_reg;
  agent::Options o = SubAgentOptions(seed, reg);
  auto child = agent::Agent::New(std::move(o));
  if (!child) return child;
  if (want_scratch) AddScratchTool(*reg, (*child)->Pins());
  return child;
}

// Makes the agent its session's one writer from the start, a new session
// included (its id is chosen here for that). Refused when another process
// has the session open. A lock that cannot be asked for at all (the state
// folder is not writable) does not stop the session: its saves ask again
// and say why they fail.
errs::Status HoldSession(agent::Options& ao) {
  if (ao.session_id.empty()) {
    ao.session_id = log::NewTraceID();
    ao.skip_session_load = true;  // nothing is saved under a new id
  }
  auto claim = ao.sessions->ClaimWriter(ao.cwd.empty() ? std::string(".") : ao.cwd, ao.session_id);
  if (!claim) {
    log::Warn(kit::Context::Background(), "agent.session.hold_failed", "session_id", ao.session_id, "err",
              claim.error().Text());
    return {};
  }
  if (claim->held_elsewhere) return errs::Fail(session::HeldElsewhereRefusal(ao.session_id, *claim->held_elsewhere));
  ao.session_hold = std::move(claim->hold);
  return {};
}

}  // namespace

agent::Options SubAgentOptions(const agent::SubAgentSeed& seed, std::shared_ptr<tools::Registry> tool_reg) {
  // Whole, so that a service added to the options later reaches children
  // without anyone remembering to copy it here.
  agent::Options o = *seed.parent;
  o.tool_reg = std::move(tool_reg);
  o.sub_agent_id = seed.sub_agent_id;
  o.parent_session_id = seed.parent_session_id;
  o.provider = seed.provider;
  o.model = seed.model;
  o.mode = seed.mode;
  o.effort = seed.effort;
  o.max_loop_steps = seed.max_loop_steps;
  // A child's conversation is its own, lives for its task and is never
  // saved: no session to resume, no file, no save hook, and no profile of
  // the parent's choosing (the runner chose model and mode).
  o.session_id.clear();
  o.skip_session_load = false;
  o.sessions = nullptr;
  o.session_hold = nullptr;
  o.on_save_failed = nullptr;
  o.agent_id.clear();
  // Session upkeep is the parent's.
  o.chores.clear();
  // No front end ever opens a child's session, so a timed prompt bound to
  // it would never fire: the child's schedule tools say they are not
  // available rather than promise a wake-up.
  o.scheduler_get = nullptr;
  return o;
}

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
    return Session{nullptr, nullptr, std::move(*child), {}};
  }

  Session s;
  const bool whole = spec.over == nullptr;
  // Resolved once here: the services, the agent and its tools all work in
  // the same folder.
  std::string project_dir;
  if (whole) {
    if (spec.build.project_dir.empty()) spec.build.project_dir = ProjectDir(*cfg, cwd);
    project_dir = spec.build.project_dir;
    s.llm_reg = NewProviderRegistry(*cfg);
    auto bundle = spec.build_bundle ? spec.build_bundle(*cfg, cwd) : BuildDefault(*cfg, cwd, spec.build);
    if (!bundle) return errs::Fail(errs::Error::Wrap("build default bundle", bundle.error()));
    if (!*bundle) return errs::Fail("build default bundle: no bundle");
    s.bundle = std::shared_ptr<DefaultBundle>(std::move(*bundle));
  } else {
    s.llm_reg = spec.over->llm_reg;
    s.bundle = spec.over->bundle;
    project_dir = s.bundle && !s.bundle->project_dir.empty() ? s.bundle->project_dir : ProjectDir(*cfg, cwd);
  }

  agent::Options ao;
  if (s.bundle) s.bundle->FillOptions(ao);
  // The agent first built over these services told what they passed over.
  if (!whole) ao.passed_over.clear();
  if (!spec.keep_session_file) ao.sessions = nullptr;
  ao.config = cfg;
  ao.llm_reg = s.llm_reg;
  ao.cwd = cwd;
  ao.project_dir = project_dir;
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
  ao.secret_values = config::ProcessSecretValues();
  ao.chores.push_back(BackupSweep(*cfg, project_dir));
  if (ao.sessions) {
    if (auto held = HoldSession(ao); !held) {
      if (whole) s.bundle->Close();
      return errs::Fail(held.error());
    }
  }
  // The agent replaced gets its unsaved turns onto disk before the new one
  // reads the file; the same session's successor never reads a file that
  // lacks them.
  const std::shared_ptr<agent::Agent> replaced = spec.replaces;
  const bool same_session = replaced && !ao.session_id.empty() && replaced->SessionID() == ao.session_id;
  if (replaced) {
    // A successor that starts empty under the id (ACP's /new, after its
    // copy) or under another id carries nothing over: this is the old
    // agent's last save, and the note below is what the user is told of it.
    const bool carried = same_session && !ao.skip_session_load;
    if (auto unsaved = carried ? replaced->SaveAgainIfUnsaved() : replaced->SaveForTheLastTime(/*tell=*/false)) {
      if (carried) ao.resume_from = std::make_shared<const session::Snapshot>(replaced->SessionSnapshot());
      s.notes.push_back(agent::UnsavedAtHandoverText(*unsaved, carried));
    }
  }
  auto made = agent::Agent::New(std::move(ao));
  if (!made) {
    if (!whole) return errs::Fail(made.error());
    s.bundle->Close();
    return errs::Fail(errs::Error::Wrap("build agent", made.error()));
  }
  s.agent = std::move(*made);
  if (replaced) {
    if (same_session) replaced->PassSessionOn();
    // Under the same session id the history index already holds the old
    // agent's turns by number: the new one numbers on after them.
    s.agent->ContinueIndexingAfter(*replaced);
  }
  if (auto damaged = s.agent->DamagedOnResume()) s.notes.push_back(agent::DamagedResumeText(*damaged));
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
