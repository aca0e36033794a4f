#include "pkg/agent/agent.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "pkg/agent/event_sink.h"
#include "pkg/agent/fallback.h"
#include "pkg/agent/memory_wiring.h"
#include "pkg/agent/shaping.h"
#include "pkg/compress/compress.h"
#include "pkg/config/load.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/skills/skills.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {

namespace {

errs::Error ConfigError(std::string msg) { return errs::Error::New(errs::Kind::kConfig, "agent.New", std::move(msg)); }

int64_t KeepRecentTurnsFrom(int64_t configured) {
  if (configured < 0) return -1;
  if (configured == 0) return 0;
  return configured < 3 ? 3 : configured;
}

// For a session whose manifest cannot number its turns (saved without one,
// or read with lines left out): the turns it holds, and so the turn number
// its next indexed turn takes. The manifest's turns, or the user messages
// that are real inputs (not tool results, not the cancel marker).
int64_t ResumedTurnCount(const manifest::Manifest& manifest, const std::vector<llm::Message>& messages) {
  const auto turns = static_cast<int64_t>(manifest.Turns().size());
  int64_t inputs = 0;
  for (const auto& m : messages) {
    if (IsUserInput(m)) ++inputs;
  }
  return std::max(turns, inputs);
}

}  // namespace

errs::Result<std::shared_ptr<Agent>> Agent::New(Options opts) {
  if (!opts.config) return errs::Fail(ConfigError("Config required"));
  if (!opts.llm_reg) return errs::Fail(ConfigError("LLMReg required"));
  if (!opts.tool_reg) return errs::Fail(ConfigError("ToolReg required"));
  const config::AgentConfig& ac = opts.config->agent;
  if (opts.mode.empty()) opts.mode = ac.default_mode.empty() ? std::string(kDefaultMode) : ac.default_mode;
  if (opts.provider.empty()) opts.provider = ac.default_provider;
  // Options made outside the session entry (tests) name no folder.
  if (opts.project_dir.empty()) {
    opts.project_dir = config::FindProjectDir(opts.cwd.empty() ? "." : opts.cwd, opts.config->projects.trusted).dir;
  }
  // The profile is looked up from the directory as given, before "." stands in for an empty one.
  auto [profile, fell_back] = agentprofile::LoadOrDefault(
      opts.agent_id, "", "", opts.cwd,
      [](const std::string& detail) { log::Warn(kit::Context::Background(), "agent.profile_fallback", "detail", detail); },
      &opts.config->project_models, opts.project_dir);
  if (fell_back && !opts.agent_id.empty() && opts.agent_id != "default") {
    log::Warn(kit::Context::Background(), "agent.profile.fell_back", "requested", opts.agent_id, "using", profile.id);
  }
  if (opts.model.empty()) opts.model = !profile.model.empty() ? profile.model : ac.default_model;
  if (opts.max_loop_steps == 0) opts.max_loop_steps = ac.max_loop_steps != 0 ? ac.max_loop_steps : kDefaultMaxLoopSteps;
  if (opts.cwd.empty()) opts.cwd.push_back('.');  // not = ".": g++ 12 warns falsely (-Wrestrict)
  auto agent = std::shared_ptr<Agent>(new Agent(std::move(opts)));
  agent->TellPassedOver();
  agent->TellRefused(profile);
  agent->profile_ = std::move(profile);
  agent->Resume(kit::Context::Background());
  agent->machine_.Transition(state::Event::kBoot);
  // A sub-agent lives for one turn: the session chores (job refresh,
  // instruction summary, backup sweep) are its parent's.
  if (agent->sub_agent_id_.empty()) agent->StartBackgroundChores();
  return agent;
}

Agent::Agent(Options opts)
    : opts_(std::move(opts)),
      manifest_(std::make_shared<manifest::Manifest>()),
      indexer_(opts_.session_client, opts_.single_turn,
               [this](const std::string& err, size_t kept, size_t refused, size_t dropped) {
                 NotifyUserBackground(Notice{NoticeCode::kHistoryIndexFailing,
                                             {err, std::to_string(kept), std::to_string(refused),
                                              std::to_string(dropped)}});
               },
               // The index holds that number for the session: later turns go after it.
               [this](int64_t held) { manifest_->SkipTo(ManifestTurnOfIndex(held) + 1); }),
      context_(*this, KeepRecentTurnsFrom(opts_.config->compression.keep_recent_turns)) {
  const config::Config& cfg = *opts_.config;
  effort_ = !opts_.effort.empty()                ? opts_.effort
            : !cfg.agent.default_effort.empty() ? cfg.agent.default_effort
                                                 : std::string(kDefaultEffort);
  show_tools_ = cfg.agent.show_tools.value_or(true);
  show_think_ = cfg.agent.show_think.value_or(true);
  session_id_ = opts_.session_id.empty() ? log::NewTraceID() : opts_.session_id;
  session_hold_ = std::move(opts_.session_hold);
  sub_agent_id_ = opts_.sub_agent_id;
  parent_session_id_ = opts_.parent_session_id;
  created_at_ = std::chrono::system_clock::now();
  pins_ = std::make_unique<pins::Store>();
  sub_runner_ = std::make_unique<SubAgentRunner>(*this);
  // A sub-agent reads the parent's skills but keeps its activations to
  // itself: its skill_view calls and turn end must not change what the
  // parent's next turn is shown.
  if (opts_.skills && !sub_agent_id_.empty()) opts_.skills = opts_.skills->Fork();
  if (opts_.skills) predict_queue_ = std::make_unique<SerialQueue>(1);
  cold_ = std::make_shared<coldstore::Store>();
  const std::string cold_path = coldstore::StorePath(opts_.project_dir, session_id_);
  cold_->SetPersistPath(cold_path);
  if (auto st = cold_->Load(); !st) {
    log::Warn(kit::Context::Background(), "agent.coldstore_load_failed", "err", st.error(), "path", cold_path);
  }
}

void Agent::StartBackgroundChores() {
  InitMemory();
  ScheduleStartupBgRefresh();
  StartInstructionSummary();
  // Owned tasks, not detached threads: a chore still running when the
  // process exits would race its static destructors.
  for (const auto& chore : opts_.chores) {
    if (chore) tasks_.Start(chore);
  }
}

void Agent::Resume(const kit::Context& ctx) {
  if (opts_.session_id.empty()) return;
  std::optional<session::Snapshot> snap;
  if (opts_.resume_from) {
    // The predecessor's conversation, which its file lacks: read from the
    // file, its unsaved turns would be gone and the next save would make
    // that for good.
    snap = *opts_.resume_from;
    opts_.resume_from.reset();
  } else {
    if (!opts_.sessions || opts_.skip_session_load) return;
    // A session that cannot be loaded starts empty under its id.
    auto loaded = opts_.sessions->Load(opts_.cwd, opts_.session_id);
    if (!loaded) return;
    snap = std::move(*loaded);
  }
  if (snap->skipped_lines > 0) {
    DamagedResume d{session_id_, session::SessionFilePath(opts_.sessions.get(), opts_.cwd, opts_.session_id),
                    snap->skipped_lines, snap->damaged_copy};
    log::Warn(ctx, "agent.session.lines_skipped", "session_id", session_id_, "skipped", d.skipped, "copy", d.copy);
    std::lock_guard<std::mutex> lock(mu_);
    damaged_ = std::move(d);
  }
  if (snap->manifest) manifest_ = std::shared_ptr<manifest::Manifest>(manifest::Restore(*snap->manifest));
  if (snap->pins) pins_ = pins::Restore(*snap->pins);
  const std::string saved_agent = snap->meta.agent_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    messages_ = std::move(snap->messages);
    ++history_generation_;
    user_goal_ = std::move(snap->user_goal);
    session_title_ = snap->meta.title;
    if (snap->meta.created_at != session::Time{}) created_at_ = snap->meta.created_at;
    // Each turn's number in the history index comes from the manifest,
    // which counts every turn the session started. Lines left out of the
    // file shift the messages under the manifest's indexes: then, as for a
    // file without a manifest, the turns are numbered by count and the
    // session's next turn after them.
    std::optional<std::vector<SavedTurn>> saved;
    if (snap->manifest && snap->skipped_lines == 0) saved = SavedTurns(messages_, manifest_->AllBlocks());
    if (!saved) {
      const int64_t next_turn = ResumedTurnCount(*manifest_, messages_);
      manifest_->SkipTo(ManifestTurnOfIndex(next_turn));
      saved = SavedTurns(messages_, next_turn);
    }
    // Turns whose record never reached the history index (the process
    // ended first) are in the file; they go before the next turn's.
    if (opts_.session_client && sub_agent_id_.empty()) indexer_.Reconcile(session_id_, std::move(*saved));
  }
  // A saved threshold is resolved against the window of the configured
  // model; one that no longer parses leaves auto-compaction off. Provider,
  // model and mode come from the front end's options, not from the file.
  context_.Restore({std::move(snap->compact_brief), std::move(snap->meta.auto_compact_spec),
                    snap->meta.keep_recent_turns},
                   ContextWindow());
  if (!saved_agent.empty() && saved_agent != profile_.id) {
    auto [profile, fell_back] = agentprofile::LoadOrDefault(
        saved_agent, "", "", opts_.cwd,
        [&](const std::string& detail) { log::Warn(ctx, "agent.profile_fallback", "detail", detail); },
        &opts_.config->project_models, opts_.project_dir);
    if (fell_back) {
      log::Warn(ctx, "agent.session.profile_fell_back", "session_id", session_id_, "requested", saved_agent, "using",
                profile.id);
    }
    TellRefused(profile);
    std::lock_guard<std::mutex> lock(mu_);
    profile_ = std::move(profile);
    opts_.agent_id = profile_.id;
  }
  log::Info(ctx, "agent.session.resumed", "session_id", session_id_, "messages",
            static_cast<int64_t>(Messages().size()), "agent_id", AgentProfile().id);
}

Agent::~Agent() = default;

std::string Agent::SessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_id_;
}

std::vector<llm::Message> Agent::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

void Agent::ReplaceHistory(std::vector<llm::Message> messages) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_ = std::move(messages);
  ++history_generation_;
}

int64_t MessageTokens(const llm::Message& m) {
  int64_t n = 0;
  for (const auto& b : m.content) {
    n += tokens::Estimate(b.text) + tokens::Estimate(b.thinking);
    if (b.tool_use) n += tokens::Estimate(b.tool_use->name) + tokens::Estimate(b.tool_use->input);
    if (b.tool_result) {
      for (const auto& c : b.tool_result->content) n += tokens::Estimate(c.text);
    }
  }
  return n;
}

int64_t Agent::EstimateHistoryTokens() const {
  // Copy only the messages not estimated yet, estimate them outside the
  // lock (the encoder is slow next to a copy), then keep the figures if the
  // history was not replaced meanwhile.
  std::vector<llm::Message> fresh;
  uint64_t generation = 0;
  size_t from = 0;
  int64_t known = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = history_generation_;
    if (estimates_generation_ != generation || token_estimates_.size() > messages_.size()) {
      token_estimates_.clear();
      estimates_generation_ = generation;
    }
    from = token_estimates_.size();
    fresh.assign(messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end());
    for (int64_t t : token_estimates_) known += t;
  }
  std::vector<int64_t> figures;
  figures.reserve(fresh.size());
  for (const auto& m : fresh) figures.push_back(MessageTokens(m));
  int64_t total = known;
  for (int64_t t : figures) total += t;
  std::lock_guard<std::mutex> lock(mu_);
  if (estimates_generation_ == generation && token_estimates_.size() == from) {
    token_estimates_.insert(token_estimates_.end(), figures.begin(), figures.end());
  }
  return total;
}

ModelSelection Agent::CurrentModelSelection() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {opts_.provider, opts_.model, opts_.mode};
}

void Agent::SetModel(std::string model) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opts_.model = std::move(model);
  }
  PersistSession();
}

void Agent::SetModelProvider(std::string provider, std::string model) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!provider.empty()) opts_.provider = std::move(provider);
    opts_.model = std::move(model);
  }
  PersistSession();
}

std::string Agent::SetEffort(std::string_view effort) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!effort.empty()) effort_ = std::string(effort);
  return effort_;
}

std::string Agent::Effort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return effort_;
}

void Agent::SetShowTools(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  show_tools_ = on;
}

bool Agent::ShowTools() const {
  std::lock_guard<std::mutex> lock(mu_);
  return show_tools_;
}

void Agent::SetShowThink(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  show_think_ = on;
}

bool Agent::ShowThink() const {
  std::lock_guard<std::mutex> lock(mu_);
  return show_think_;
}

// No lock: the registry is set at construction and never replaced.
const tools::Registry& Agent::ToolRegistry() const { return *opts_.tool_reg; }

std::string Agent::ProfileFallbackModel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return profile_.fallback_model;
}

agentprofile::Profile Agent::AgentProfile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return profile_;
}

void Agent::TellRefused(const agentprofile::Profile& profile) {
  // The notice is the one warning (a log line too would show it twice on
  // the console). A child reads the profile its parent already told of.
  if (!sub_agent_id_.empty()) return;
  if (!profile.refused.empty()) NotifyUserBackground(Notice{NoticeCode::kProfileRefused, {profile.refused}});
  if (!profile.passed_over.empty()) NotifyUserBackground(Notice{NoticeCode::kPassedOver, {profile.passed_over}});
}

void Agent::TellPassedOver() {
  // A child shares its parent's services, and the parent told of them.
  if (!sub_agent_id_.empty()) return;
  for (const std::string& what : opts_.passed_over) NotifyUserBackground(Notice{NoticeCode::kPassedOver, {what}});
}

errs::Result<agentprofile::Profile> Agent::SwitchAgentProfile(const std::string& id) {
  auto loaded = agentprofile::Load(id, "", "", opts_.cwd, &opts_.config->project_models, opts_.project_dir);
  if (!loaded) return loaded;
  TellRefused(*loaded);
  std::lock_guard<std::mutex> lock(mu_);
  profile_ = *loaded;
  opts_.agent_id = profile_.id;
  if (!profile_.model.empty()) opts_.model = profile_.model;
  return loaded;
}

void Agent::Close(const kit::Context& ctx) {
  // Sub-agents it started (foreground, promoted or background) end with it:
  // their children are cancelled and their threads waited for. An owned
  // pseudo-console manager arrives with its subsystem and is stopped here too.
  sub_runner_->Stop();
  // A conversation kept in memory after a failed save gets one more try
  // before it goes with the agent (nothing once a successor has the session,
  // or the agent it replaced has had its last try).
  (void)SaveForTheLastTime(/*tell=*/true);
  // The memory extractor handles what is queued, for as long as ctx allows.
  if (memory_ != nullptr && memory_->extractor != nullptr) {
    if (auto st = memory_->extractor->Stop(ctx); !st) {
      log::Warn(ctx, "agent.memory.extractor_stop_timeout", "pending",
                static_cast<int64_t>(memory_->extractor->Pending()), "err", st.error());
    }
  }
  auto limit = kIndexDrainLimit;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - kit::Clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  if (ctx.Done()) limit = std::chrono::milliseconds(0);
  indexer_.Close(limit);
  if (predict_queue_) predict_queue_->Close(std::chrono::milliseconds(0));
  // Closed, the agent no longer has the session open: another process may
  // take it now. A save still coming (a turn that outlives Close) asks for
  // the session again and is refused if someone else has it by then.
  std::shared_ptr<session::Hold> hold;
  {
    std::lock_guard<std::mutex> lock(hold_mu_);
    hold.swap(session_hold_);
  }
}

// ---- Notices ----

void Agent::NotifyUserBackground(Notice notice) {
  if (textutil::TrimSpace(NoticeText(notice)).empty()) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    sink = current_out_;
  }
  if (sink) {
    Event ev;
    ev.type = EventType::kNotice;
    ev.notice = notice;
    // The turn may have closed its sink since it was looked up, or have no
    // room left: the notice then waits for the next turn, as it would have
    // with no turn running.
    if (sink->Emit(std::move(ev))) return;
  }
  std::lock_guard<std::mutex> lock(notices_mu_);
  pending_notices_.push_back(std::move(notice));
}

std::vector<Notice> Agent::TakePendingNotices() {
  std::lock_guard<std::mutex> lock(notices_mu_);
  return std::exchange(pending_notices_, {});
}

// ---- Shaping ----

bool Agent::RequiresReasoningEcho() const {
  if (IsDeepSeekModel(CurrentModelSelection().model)) return true;
  if (!opts_.config->agent.fallback_models) return false;
  for (const auto& entry : *opts_.config->agent.fallback_models) {
    const size_t slash = entry.find('/');
    const std::string_view model =
        slash != std::string::npos && slash > 0 ? std::string_view(entry).substr(slash + 1) : std::string_view(entry);
    if (IsDeepSeekModel(model)) return true;
  }
  return false;
}

std::vector<llm::Message> Agent::CompressedSnapshot() const {
  std::vector<llm::Message> msgs = Messages();
  msgs = PruneStaleCancelMarkers(std::move(msgs), 3);
  msgs = ApplyHardWindow(std::move(msgs), HardRecentTurns());
  const config::CompressionConfig& cc = opts_.config->compression;
  if (!cc.enable) return RepairToolCallSequence(std::move(msgs));
  {
    const int64_t keep_turns = cc.light_keep_recent_turns > 0 ? cc.light_keep_recent_turns : 3;
    int64_t recent = static_cast<int64_t>(msgs.size());
    int64_t seen = 0;
    for (int64_t i = recent - 1; i >= 0; --i) {
      if (msgs[static_cast<size_t>(i)].role == llm::kRoleUser && ++seen == keep_turns) {
        recent = static_cast<int64_t>(msgs.size()) - i;
        break;
      }
    }
    recent = std::max(recent, cc.light_keep_recent);
    compress::PerCallLimits per_call;
    for (const auto& m : msgs) {
      if (m.role != llm::kRoleAssistant) continue;
      for (const auto& b : m.content) {
        if (!b.tool_use) continue;
        const int64_t own = tools::ColdStubThresholdOf(*opts_.tool_reg, cc.cold_stub_thresholds_by_tool, b.tool_use->name);
        if (own > 0) per_call[b.tool_use->id] = own;
      }
    }
    msgs = compress::Light(std::move(msgs), cc.light_max_tool_bytes > 0 ? cc.light_max_tool_bytes : 4096, recent,
                           per_call.empty() ? nullptr : &per_call);
  }
  if (!RequiresReasoningEcho()) msgs = StripHistoricalThinking(std::move(msgs), 3);
  msgs = ClipHistoricalToolUseArgs(std::move(msgs), 3, 256);
  msgs = StripStaleFireHeaders(std::move(msgs));
  return RepairToolCallSequence(std::move(msgs));
}

tools::SubAgentOutcome Agent::SpawnSubAgent(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  return sub_runner_->Spawn(ctx, req);
}

errs::Result<std::string> Agent::SpawnSubAgentBackground(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  return sub_runner_->SpawnBackground(ctx, req);
}

int Agent::ActiveSubAgents() const { return sub_runner_->Active(); }

}  // namespace pelmo::agent
