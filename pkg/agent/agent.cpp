#include "pkg/agent/agent.h"

#include <utility>

#include "pkg/agent/event_sink.h"
#include "pkg/agent/fallback.h"
#include "pkg/agent/shaping.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

errs::Error ConfigError(std::string msg) { return errs::Error::New(errs::Kind::kConfig, "agent.New", std::move(msg)); }

int64_t KeepRecentTurnsFrom(int64_t configured) {
  if (configured < 0) return -1;
  if (configured == 0) return 0;
  return configured < 3 ? 3 : configured;
}

}  // namespace

errs::Result<std::shared_ptr<Agent>> Agent::New(Options opts) {
  if (!opts.config) return errs::Fail(ConfigError("Config required"));
  if (!opts.llm_reg) return errs::Fail(ConfigError("LLMReg required"));
  if (!opts.tool_reg) return errs::Fail(ConfigError("ToolReg required"));
  const config::AgentConfig& ac = opts.config->agent;
  if (opts.mode.empty()) opts.mode = ac.default_mode.empty() ? std::string(kDefaultMode) : ac.default_mode;
  if (opts.provider.empty()) opts.provider = ac.default_provider;
  if (opts.model.empty()) opts.model = ac.default_model;
  if (opts.max_loop_steps == 0) opts.max_loop_steps = ac.max_loop_steps != 0 ? ac.max_loop_steps : kDefaultMaxLoopSteps;
  if (opts.cwd.empty()) opts.cwd.push_back('.');  // not = ".": g++ 12 warns falsely (-Wrestrict)
  return std::shared_ptr<Agent>(new Agent(std::move(opts)));
}

Agent::Agent(Options opts) : opts_(std::move(opts)), manifest_(std::make_shared<manifest::Manifest>()) {
  const config::Config& cfg = *opts_.config;
  effort_ = !opts_.effort.empty()                ? opts_.effort
            : !cfg.agent.default_effort.empty() ? cfg.agent.default_effort
                                                 : std::string(kDefaultEffort);
  show_tools_ = cfg.agent.show_tools.value_or(true);
  show_think_ = cfg.agent.show_think.value_or(true);
  keep_recent_turns_ = KeepRecentTurnsFrom(cfg.compression.keep_recent_turns);
  session_id_ = opts_.session_id.empty() ? log::NewTraceID() : opts_.session_id;
  sub_agent_id_ = opts_.sub_agent_id;
  parent_session_id_ = opts_.parent_session_id;
  created_at_ = std::chrono::system_clock::now();
  OpenSessionState();
  machine_.Transition(state::kBoot);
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

std::string Agent::ProfileFallbackModel() const { return {}; }

void Agent::Close(const kit::Context&) {
  // The agent starts no long-lived service of its own yet: the memory
  // extractor and an owned pseudo-console manager arrive with their
  // subsystems and are stopped here.
}

// ---- Notices ----

void Agent::NotifyUserBackground(std::string_view text) {
  if (textutil::TrimSpace(text).empty()) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    sink = current_out_;
  }
  if (sink) {
    Event ev;
    ev.type = EventType::kAssistantText;
    ev.text = std::string(text);
    sink->Emit(std::move(ev));
    return;
  }
  std::lock_guard<std::mutex> lock(notices_mu_);
  pending_notices_.emplace_back(text);
}

std::vector<std::string> Agent::TakePendingNotices() {
  std::lock_guard<std::mutex> lock(notices_mu_);
  return std::exchange(pending_notices_, {});
}

// ---- Shaping ----

int64_t Agent::HardRecentTurns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_recent_turns_ > 0 ? keep_recent_turns_ : 0;
}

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
  if (!cc.enable) return RepairToolCallSequence(msgs);
  if (!RequiresReasoningEcho()) msgs = StripHistoricalThinking(std::move(msgs), 3);
  msgs = ClipHistoricalToolUseArgs(std::move(msgs), 3, 256);
  msgs = StripStaleFireHeaders(std::move(msgs));
  return RepairToolCallSequence(msgs);
}

}  // namespace pelmo::agent
