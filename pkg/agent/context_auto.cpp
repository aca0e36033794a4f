// Context management bound to the agent, part one: the forced light
// compaction before a request, the auto-compaction policy after a turn, the
// hard recent-turns window, and the indexed appends that keep the manifest
// in step with the history.
#include <algorithm>
#include <utility>

#include "pkg/agent/agent.h"
#include "pkg/compact/dump.h"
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

void Agent::ReplaceAfterDeletionLocked(std::vector<llm::Message> kept, const std::set<int64_t>& deleted,
                                       const std::map<int64_t, int64_t>& remap) {
  messages_ = std::move(kept);
  ++history_generation_;
  manifest_->RemapAfterMessageDeletion(deleted, remap);
}

// ---- Forced light compaction ----

void Agent::MaybeForceCompactAtThreshold(const kit::Context& ctx) {
  const config::CompressionConfig& cc = opts_.config->compression;
  if (!cc.enable || cc.trigger_token_ratio <= 0) return;
  const int64_t window = ContextWindow();
  if (window <= 0) return;
  const int64_t before_tokens = EstimateHistoryTokens();
  if (static_cast<double>(before_tokens) / static_cast<double>(window) < cc.trigger_token_ratio) return;
  {
    // A compaction that could not get under the threshold is not repeated
    // at every step: the next waits until the history has grown by a
    // twentieth of the window.
    std::lock_guard<std::mutex> lock(mu_);
    if (forced_floor_tokens_ >= 0 && before_tokens < forced_floor_tokens_ + std::max<int64_t>(window / 20, 1)) return;
  }
  const int64_t limit = cc.light_max_tool_bytes > 0 ? cc.light_max_tool_bytes : 4096;
  const int64_t recent = cc.light_keep_recent > 0 ? cc.light_keep_recent : 6;
  std::vector<llm::Message> before, after;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = messages_;
    // The stored messages are handed over, not copied: light compression
    // gives every untouched message back as it was.
    compress::LightResult res = compress::LightWithReport(std::move(messages_), limit, recent, nullptr);
    messages_ = std::move(res.messages);
    changed = res.report.changed();
    if (changed) {
      ++history_generation_;
      // Dropped repeats move later messages down: the manifest follows, so
      // the classifier and turn compaction keep naming the right blocks.
      compress::SyncManifest(*manifest_, res.report);
      after = messages_;
    }
  }
  if (!changed) {
    std::lock_guard<std::mutex> lock(mu_);
    forced_floor_tokens_ = before_tokens;
    log::Info(ctx, "agent.compact.forced_noop", "reason", std::string("nothing left to compress"), "tokens",
              before_tokens);
    return;
  }
  PersistSession();
  const int64_t after_tokens = EstimateHistoryTokens();
  {
    std::lock_guard<std::mutex> lock(mu_);
    forced_floor_tokens_ =
        static_cast<double>(after_tokens) / static_cast<double>(window) >= cc.trigger_token_ratio ? after_tokens : -1;
  }
  if (!opts_.cwd.empty()) {
    compact::ForcedDumpInput in{SessionID(), CurrentModelSelection().model, window, cc.trigger_token_ratio,
                                before_tokens, after_tokens, &before, &after};
    auto path = compact::WriteDump(opts_.cwd, compact::DumpKind::kForced, in.session_id,
                                   compact::ForcedDumpText(compact::Clock::now(), in));
    if (!path) {
      log::Warn(ctx, "agent.compact.dump_failed", "err", path.error().Text());
    } else {
      log::Info(ctx, "agent.compact.dump_written", "path", *path);
    }
  }
  log::Info(ctx, "agent.compact.forced", "reason", std::string("token_threshold"), "ratio", cc.trigger_token_ratio,
            "context_window", window, "tokens_before", before_tokens, "tokens_after", after_tokens);
}

// ---- Auto-compaction policy ----

errs::Result<compact::AutoCompactSpec> Agent::SetAutoCompact(std::string_view spec) {
  auto parsed = compact::ParseAutoCompactSpec(spec, ContextWindow());
  if (!parsed) return parsed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto_compact_spec_ = parsed->spec;
    auto_compact_tokens_ = parsed->tokens;
    autocompact_fail_streak_ = 0;
    autocompact_skip_turns_ = 0;
  }
  PersistSession();
  return parsed;
}

AutoCompactStatus Agent::GetAutoCompactStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {auto_compact_spec_, auto_compact_tokens_, last_input_tokens_};
}

int64_t Agent::SetKeepRecentTurns(int64_t n) {
  const int64_t stored = n <= 0 ? -1 : compact::NormalizeKeepRecentTurns(n);
  {
    std::lock_guard<std::mutex> lock(mu_);
    keep_recent_turns_ = stored;
  }
  PersistSession();
  return stored > 0 ? stored : 0;
}

std::string Agent::CompactBrief() const {
  std::lock_guard<std::mutex> lock(mu_);
  return compact_brief_;
}

void Agent::NoteInputTokens(int64_t n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  last_input_tokens_ = n;
}

void Agent::TriggerAutoCompactIfReady() {
  int64_t threshold = 0, used = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threshold = auto_compact_tokens_;
    used = last_input_tokens_;
    if (threshold <= 0 || used < threshold) return;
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
  tasks_.Start([this, threshold, used](const kit::Context& bg) {
    auto [ctx, cancel] = kit::WithTimeout(bg, std::chrono::seconds(180));
    log::Info(ctx, "agent.autocompact.triggered", "threshold_tokens", threshold, "used_tokens", used);
    auto res = CompactNow(ctx);
    cancel();
    bool failed = !res;
    if (!res) {
      log::Warn(bg, "agent.autocompact.failed", "err", res.error().Text());
    } else {
      log::Info(bg, "agent.autocompact.done", "duration_ms", res->duration_ms, "bytes_before", res->bytes_before,
                "bytes_after", res->bytes_after, "messages_before", res->messages_before, "messages_after",
                res->messages_after);
      // A run that changed nothing would only run again after the next
      // turn with the same outcome: it backs off like a failure.
      failed = res->bytes_after == res->bytes_before && res->messages_after == res->messages_before;
      PersistSession();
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
