// The context-management commands bound to an agent: /compact, /classify,
// /auto-compact and /keep-recent act on the agent the front end hands over.
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/mcp/client.h"
#include "pkg/slash/slash.h"

namespace pelmo::slash {

namespace {

// Puts an agent behind the ContextManager interface that the slash handler calls. Each call goes
// to the agent; a good result is copied field by field into the report type of the slash package,
// and a failure is passed on with the agent's own error. BindAgentServices stores such an adapter
// in a Services, beside callbacks that end background work and list MCP servers, and these share
// ownership of what they use.
class AgentContext final : public ContextManager {
 public:
  explicit AgentContext(std::shared_ptr<agent::Agent> a) : a_(std::move(a)) {}

  errs::Result<CompactReport> CompactNow(const kit::Context& ctx) override {
    auto r = a_->CompactNow(ctx);
    if (!r) return errs::Fail(r.error());
    CompactReport out;
    out.duration_ms = r->duration_ms;
    out.turns_total = r->turns_total;
    out.turns_dropped = r->turns_dropped;
    out.turns_summarized = r->turns_summarized;
    out.turns_kept = r->turns_kept;
    out.turns_refused = r->turns_refused;
    out.messages_before = r->messages_before;
    out.messages_after = r->messages_after;
    out.bytes_before = r->bytes_before;
    out.bytes_after = r->bytes_after;
    out.recent_guard_relaxed = r->recent_relaxed;
    // A briefer failure arrives inside a successful result, so a caller has to read this field as
    // well as check the Result.
    out.briefer_error = r->brief_error;
    out.recap_bytes = r->brief_bytes;
    return out;
  }

  errs::Result<ClassifyReport> ClassifyNow(const kit::Context& ctx) override {
    auto r = a_->ClassifyNow(ctx);
    if (!r) return errs::Fail(r.error());
    ClassifyReport out;
    out.skipped = r->skipped;
    out.skip_reason = r->skip_reason;
    out.duration_ms = r->duration_ms;
    out.passes = r->passes;
    out.stop_reason = r->stop_reason;
    out.last_pass_xml_bytes = r->rendered_xml_bytes;
    out.per_block_clip_bytes = r->chosen_body_clip_bytes;
    out.turn_limit = r->chosen_max_turns;
    out.old_batch_mode = r->chosen_from_earliest;
    out.actions = r->actions;
    out.dropped = r->dropped;
    out.summarized = r->summarized_kicked;
    out.pinned = r->pinned;
    out.unpinned = r->unpinned;
    out.kept = r->kept;
    out.skipped_current_turn = r->skipped_current_turn;
    out.skipped_unknown_id = r->skipped_unknown_id;
    return out;
  }

  errs::Result<AutoCompactStatus> SetAutoCompact(const std::string& spec) override {
    auto r = a_->SetAutoCompact(spec);
    if (!r) return errs::Fail(r.error());
    // The status is read back from the agent, so the caller sees the threshold it resolved and not
    // just the spec that was typed.
    return GetAutoCompact();
  }

  AutoCompactStatus GetAutoCompact() override {
    const agent::AutoCompactStatus s = a_->GetAutoCompactStatus();
    // Filled by position: the two token counts would swap without a compile error if their order
    // changed.
    return AutoCompactStatus{s.spec, s.threshold_tokens, s.last_input_tokens};
  }

  int64_t KeepRecentTurns() override { return a_->HardRecentTurns(); }
  // Returns the agent's answer instead of n, because the agent may settle on another number: asked
  // for 1, it keeps 3.
  int64_t SetKeepRecentTurns(int64_t n) override { return a_->SetKeepRecentTurns(n); }

 private:
  std::shared_ptr<agent::Agent> a_;
};

}  // namespace

// A null agent gives a null manager, so the methods of AgentContext can use a_ without a check.
std::shared_ptr<ContextManager> AgentContextManager(std::shared_ptr<agent::Agent> a) {
  if (!a) return nullptr;
  return std::make_shared<AgentContext>(std::move(a));
}

// With a null agent the services stay as they were. Otherwise the context and the kill callback
// hold the agent, which lives at least as long as they do.
void BindAgentServices(Services& services, const std::shared_ptr<agent::Agent>& agent,
                       std::vector<std::shared_ptr<mcp::Client>> mcp_clients) {
  if (!agent) return;
  services.context = AgentContextManager(agent);
  // The session id is ignored: the kill goes to the bound agent, whatever session the caller
  // names.
  services.kill_background = [agent](const kit::Context& ctx, const std::string&) {
    return agent->KillAllBgTasks(ctx);
  };
  // The list of clients is fixed here, but names, versions and tools are asked for on each call.
  services.mcp_info = [clients = std::move(mcp_clients)] {
    std::vector<MCPServerInfo> out;
    for (const auto& c : clients) {
      if (!c) continue;
      MCPServerInfo info;
      info.name = c->ServerName();
      info.version = c->ServerVersion();
      for (const auto& t : c->Tools()) info.tools.push_back(t.name);
      out.push_back(std::move(info));
    }
    return out;
  };
}

}  // namespace pelmo::slash
