// Context management, part one: the forced light compaction before a
// request, the auto-compaction policy after a turn, the hard recent-turns
// window, and the indexed appends that keep the manifest in step with the
// history.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/context_manager.h"
#include "pkg/compact/dump.h"
#include "pkg/compact/loop.h"
#include "pkg/compact/turns.h"
#include "pkg/compress/compress.h"
#include "pkg/log/log.h"

namespace pelmo::agent {

namespace {
// Turns a failing background job waits before it tries again: 1, 2, 4, ... 32.
int64_t BackoffTurns(int64_t streak) { return std::min<int64_t>(int64_t{1} << std::min<int64_t>(streak - 1, 5), 32); }
}  // namespace

size_t Agent::AppendMessageIndexed(llm::Message msg, const std::function<void(size_t)>& index) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(std::move(msg));
  const size_t idx = messages_.size() - 1;
  if (index) index(idx);
  return idx;
}

ContextManager::ContextManager(Agent& agent, int64_t keep_recent_turns)
    : agent_(agent), keep_recent_turns_(keep_recent_turns) {}

void ContextManager::ReplaceAfterDeletionLocked(std::vector<llm::Message> kept, const std::set<int64_t>& deleted,
                                                const std::map<int64_t, int64_t>& remap) {
  agent_.messages_ = std::move(kept);
  ++agent_.history_generation_;
  agent_.manifest_->RemapAfterMessageDeletion(deleted, remap);
}

// ---- Forced light compaction ----

bool ContextManager::LightCompactInPlace(int64_t byte_limit, int64_t recent) {
  std::lock_guard<std::mutex> lock(agent_.mu_);
  // The stored messages are handed over, not copied: light compression
  // gives every untouched message back as it was.
  compress::LightResult res = compress::LightWithReport(std::move(agent_.messages_), byte_limit, recent, nullptr);
  agent_.messages_ = std::move(res.messages);
  if (!res.report.changed()) return false;
  ++agent_.history_generation_;
  // Dropped repeats move later messages down: the manifest follows, so the
  // classifier and turn compaction keep naming the right blocks.
  compress::SyncManifest(*agent_.manifest_, res.report);
  return true;
}

int64_t ContextManager::EstimateRequestMessageTokens() const {
  int64_t n = 0;
  for (const auto& m : agent_.CompressedSnapshot()) n += MessageTokens(m);
  return n;
}

void ContextManager::MaybeForceCompactAtThreshold(const kit::Context& ctx, int64_t frame_tokens) {
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  if (!cc.enable || cc.trigger_token_ratio <= 0) return;
  const int64_t window = agent_.ContextWindow();
  if (window <= 0) return;
  frame_tokens = std::max<int64_t>(frame_tokens, 0);
  // The request carries the system prompt, the envelope and the tool
  // schemas beside the history: on a small window they are a large share,
  // and a threshold on the history alone lets requests pass the window.
  const int64_t before_tokens = frame_tokens + agent_.EstimateHistoryTokens();
  if (static_cast<double>(before_tokens) / static_cast<double>(window) < cc.trigger_token_ratio) return;
  // Shrinking the history helps only when the frame alone leaves room.
  const bool history_can_fit = frame_tokens < window;
  {
    // A compaction that could not get under the threshold is not repeated
    // at every step: the next waits until the request has grown by a
    // twentieth of the window, unless the request would pass the window
    // and shrinking the history can still prevent that.
    std::lock_guard<std::mutex> lock(mu_);
    const bool may_still_fit = history_can_fit && !forced_over_window_;
    if (!(may_still_fit && before_tokens > window) && forced_floor_tokens_ >= 0 &&
        before_tokens < forced_floor_tokens_ + std::max<int64_t>(window / 20, 1)) {
      return;
    }
  }
  int64_t limit = cc.light_max_tool_bytes > 0 ? cc.light_max_tool_bytes : 4096;
  int64_t recent = cc.light_keep_recent > 0 ? cc.light_keep_recent : 6;
  const std::vector<llm::Message> before = agent_.Messages();
  bool changed = LightCompactInPlace(limit, recent);
  // The configured clipping may leave the request above the threshold (the
  // recent messages hold whole tool results). Then the clipping tightens
  // step by step, measured on what the request really sends: fewer recent
  // messages kept whole (down to the newest one), then smaller clips (down
  // to kMinClip bytes). The newest message stays whole: it is what the model
  // asked for a moment ago. The aim is the threshold, or the window when the
  // frame alone is past the threshold.
  constexpr int64_t kMinClip = 256;
  const auto threshold = static_cast<int64_t>(static_cast<double>(window) * cc.trigger_token_ratio);
  const int64_t target = frame_tokens < threshold ? threshold : window;
  int64_t request = history_can_fit ? frame_tokens + EstimateRequestMessageTokens() : before_tokens;
  int tightened = 0;
  while (history_can_fit && request > target) {
    if (recent > 2) {
      recent = 2;
    } else if (recent > 1) {
      recent = 1;
    } else if (limit > kMinClip) {
      limit = std::max<int64_t>(limit / 2, kMinClip);
    } else {
      break;
    }
    ++tightened;
    if (LightCompactInPlace(limit, recent)) {
      changed = true;
      request = frame_tokens + EstimateRequestMessageTokens();
    }
  }
  {
    // A request that even the tightest clipping leaves above the window is
    // not compacted again at every step: the floor below applies to it.
    std::lock_guard<std::mutex> lock(mu_);
    forced_over_window_ = !history_can_fit || request > window;
  }
  if (!changed) {
    std::lock_guard<std::mutex> lock(mu_);
    forced_floor_tokens_ = before_tokens;
    log::Info(ctx, "agent.compact.forced_noop", "reason", std::string("nothing left to compress"), "tokens",
              before_tokens);
    return;
  }
  agent_.PersistSession();
  const std::vector<llm::Message> after = agent_.Messages();
  const int64_t after_tokens = frame_tokens + agent_.EstimateHistoryTokens();
  {
    std::lock_guard<std::mutex> lock(mu_);
    forced_floor_tokens_ =
        static_cast<double>(after_tokens) / static_cast<double>(window) >= cc.trigger_token_ratio ? after_tokens : -1;
  }
  if (!agent_.opts_.project_dir.empty()) {
    compact::ForcedDumpInput in{agent_.SessionID(), agent_.CurrentModelSelection().model, window, cc.trigger_token_ratio,
                                before_tokens, after_tokens, &before, &after};
    auto path = compact::WriteDump(agent_.opts_.project_dir, compact::DumpKind::kForced, in.session_id,
                                   compact::ForcedDumpText(compact::Clock::now(), in));
    if (!path) {
      log::Warn(ctx, "agent.compact.dump_failed", "err", path.error().Text());
    } else {
      log::Info(ctx, "agent.compact.dump_written", "path", *path);
    }
  }
  log::Info(ctx, "agent.compact.forced", "reason", std::string("token_threshold"), "ratio", cc.trigger_token_ratio,
            "context_window", window, "tokens_before", before_tokens, "tokens_after", after_tokens, "frame_tokens",
            frame_tokens, "request_tokens", request, "tightened", static_cast<int64_t>(tightened));
  if (!history_can_fit || request > window) {
    log::Warn(ctx, "agent.compact.over_window", "request_tokens", request, "context_window", window, "hint",
              std::string("light compression cannot shrink the request further; /compact drops whole turns"));
  }
}

// ---- Auto-compaction policy ----

errs::Result<compact::AutoCompactSpec> ContextManager::SetAutoCompact(std::string_view spec) {
  auto parsed = compact::ParseAutoCompactSpec(spec, agent_.ContextWindow());
  if (!parsed) return parsed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto_compact_spec_ = parsed->spec;
    auto_compact_tokens_ = parsed->tokens;
    autocompact_fail_streak_ = 0;
    autocompact_skip_turns_ = 0;
  }
  agent_.PersistSession();
  return parsed;
}

AutoCompactStatus ContextManager::GetAutoCompactStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {auto_compact_spec_, auto_compact_tokens_, last_input_tokens_};
}

int64_t ContextManager::SetKeepRecentTurns(int64_t n) {
  const int64_t stored = n <= 0 ? -1 : compact::NormalizeKeepRecentTurns(n);
  {
    std::lock_guard<std::mutex> lock(mu_);
    keep_recent_turns_ = stored;
  }
  agent_.PersistSession();
  return stored > 0 ? stored : 0;
}

int64_t ContextManager::HardRecentTurns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_recent_turns_ > 0 ? keep_recent_turns_ : 0;
}

std::string ContextManager::CompactBrief() const {
  std::lock_guard<std::mutex> lock(mu_);
  return compact_brief_;
}

ContextManager::Saved ContextManager::ForSave() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {compact_brief_, auto_compact_spec_, keep_recent_turns_};
}

void ContextManager::Restore(Saved saved, int64_t window) {
  // Parsed before taking the lock: parsing needs nothing of this object.
  std::optional<errs::Result<compact::AutoCompactSpec>> parsed;
  if (!saved.auto_compact_spec.empty()) parsed = compact::ParseAutoCompactSpec(saved.auto_compact_spec, window);
  std::lock_guard<std::mutex> lock(mu_);
  compact_brief_ = std::move(saved.compact_brief);
  if (saved.keep_recent_turns != 0) keep_recent_turns_ = saved.keep_recent_turns;
  if (parsed && *parsed) {
    auto_compact_spec_ = (*parsed)->spec;
    auto_compact_tokens_ = (*parsed)->tokens;
  } else {
    auto_compact_spec_.clear();
    auto_compact_tokens_ = 0;
  }
}

void ContextManager::NoteInputTokens(int64_t n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  last_input_tokens_ = n;
  last_request_reported_ = true;
}

void ContextManager::NoteRequestFrame(int64_t frame_tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  last_frame_tokens_ = frame_tokens;
  last_request_reported_ = false;
}

int64_t ContextManager::LastRequestTokens() const {
  int64_t frame = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_request_reported_) return last_input_tokens_;
    frame = last_frame_tokens_;
  }
  // A provider that reports no usage: the estimate of what the requests
  // carry now, the history as it stands after the turn.
  return frame + EstimateRequestMessageTokens();
}

void ContextManager::NoticeUnboundedGrowthOnce(const errs::Error& err) {
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  // With forced compaction on, the window is still guarded before every
  // request: back-off alone is then no risk.
  if (cc.enable && cc.trigger_token_ratio > 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unbounded_growth_noticed_) return;
    unbounded_growth_noticed_ = true;
  }
  agent_.NotifyUserBackground(Notice{NoticeCode::kUnboundedGrowth, {err.Text()}});
}

void ContextManager::TriggerAutoCompactIfReady() {
  int64_t threshold = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threshold = auto_compact_tokens_;
    if (threshold <= 0) return;
  }
  const int64_t used = LastRequestTokens();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (used < threshold) return;
    if (autocompact_skip_turns_ > 0) {
      --autocompact_skip_turns_;
      log::Info(kit::Context(), "agent.autocompact.backoff", "turns_left", autocompact_skip_turns_, "failures",
                autocompact_fail_streak_);
      return;
    }
  }
  if (compact_in_flight_.load()) return;
  bool idle = false;
  if (!auto_compact_in_flight_.compare_exchange_strong(idle, true)) return;
  agent_.tasks_.Start([this, threshold, used](const kit::Context& bg) {
    auto [ctx, cancel] = kit::WithTimeout(bg, std::chrono::seconds(180));
    log::Info(ctx, "agent.autocompact.triggered", "threshold_tokens", threshold, "used_tokens", used);
    auto res = CompactNow(ctx);
    cancel();
    bool failed = !res;
    if (!res) {
      log::Warn(bg, "agent.autocompact.failed", "err", res.error().Text());
      if (res.error().Text().rfind("compactor parse: ", 0) == 0) NoticeUnboundedGrowthOnce(res.error());
    } else {
      log::Info(bg, "agent.autocompact.done", "duration_ms", res->duration_ms, "bytes_before", res->bytes_before,
                "bytes_after", res->bytes_after, "messages_before", res->messages_before, "messages_after",
                res->messages_after);
      // A run that changed nothing would only run again after the next
      // turn with the same outcome: it backs off like a failure.
      failed = res->bytes_after == res->bytes_before && res->messages_after == res->messages_before;
      agent_.PersistSession();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (failed) {
        ++autocompact_fail_streak_;
        autocompact_skip_turns_ = BackoffTurns(autocompact_fail_streak_);
      } else {
        autocompact_fail_streak_ = 0;
        autocompact_skip_turns_ = 0;
      }
    }
    auto_compact_in_flight_ = false;
  });
}

}  // namespace pelmo::agent
