// The agent's session: opening its cold store and pins, resuming a saved
// session, saving, forking, the user goal, counts and undo.
#include "pkg/agent/session_ops.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/coldstore/coldstore.h"
#include "pkg/log/log.h"
#include "pkg/pins/pins.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {

namespace {

// Saved as the agent id when the profile has none, so the metadata never carries an empty one.
constexpr char kDefaultAgentID[] = "default";

}  // namespace

// The first user message decides, even when it holds no text: the result is then empty and later
// messages are not tried. Text blocks are joined without a separator and trimmed before the length
// is checked, and the "..." comes on top of the byte limit.
std::string FirstUserPreview(const std::vector<llm::Message>& messages) {
  for (const auto& m : messages) {
    if (m.role != llm::kRoleUser) continue;
    std::string joined;
    for (const auto& b : m.content) {
      if (b.type == llm::kBlockText) joined += b.text;
    }
    std::string text(textutil::TrimSpace(joined));
    // Cut on a character boundary: the preview is shown and saved as text,
    // and half a character would come out as U+FFFD.
    if (text.size() > kFirstUserPreviewBytes) text = textutil::SafeCut(text, kFirstUserPreviewBytes) + "...";
    return text;
  }
  return {};
}

// Estimates each text on its own and adds the results. A message with a role other than the three
// counted ones still adds to the total, the bytes and the tokens.
MessageStats ComputeStats(const std::vector<llm::Message>& messages) {
  MessageStats st;
  st.total_messages = static_cast<int64_t>(messages.size());
  auto add = [&st](const std::string& text) {
    if (text.empty()) return;
    st.total_bytes += static_cast<int64_t>(text.size());
    st.est_tokens += tokens::Estimate(text);
  };
  for (const auto& m : messages) {
    if (m.role == llm::kRoleUser) ++st.user_count;
    if (m.role == llm::kRoleAssistant) ++st.assistant_count;
    if (m.role == llm::kRoleTool) ++st.tool_count;
    for (const auto& b : m.content) {
      // All fields are offered whatever the block's type; the empty ones add nothing.
      add(b.text);
      add(b.thinking);
      if (b.tool_use) add(b.tool_use->input);
      if (b.tool_result) {
        for (const auto& inner : b.tool_result->content) add(inner.text);
      }
    }
  }
  return st;
}

// ---- Saving ----

std::string SaveFailureText(const SaveFailure& f) {
  std::string text = "session not saved";
  if (!f.path.empty()) text += " to " + f.path;
  // A last save has no later one to repair it, so the text speaks of lost turns instead of a
  // retry.
  if (f.last) return text + ": " + f.reason + "; its turns since the last save are lost";
  return text + ": " + f.reason + " (kept in memory; the next save retries)";
}

std::string DamagedResumeText(const DamagedResume& d) {
  std::string text = fmt::format("[warn] session {}: {} damaged line(s) of {} could not be read and were left out",
                                 d.session_id, d.skipped, d.path.empty() ? std::string("its file") : d.path);
  if (d.copy.empty()) return text + "; no copy of the file as it was could be kept";
  return text + "; the file as it was read is kept at " + d.copy;
}

// If the session was carried over, f.last still chooses between retry and loss through
// SaveFailureText. Otherwise the loss is certain and stated outright. An empty path leaves both of
// its placeholders blank: "session s1 could not be saved: disk full; ...".
std::string UnsavedAtHandoverText(const SaveFailure& f, bool carried) {
  if (carried) return "[error] " + SaveFailureText(f);
  return fmt::format("[error] session {} could not be saved{}{}: {}; its turns since the last save are lost",
                     f.session_id, f.path.empty() ? "" : " to ", f.path, f.reason);
}

struct Agent::SaveState {
  session::Snapshot snap;
};

// Copies everything a save needs, so the slow writing happens without the agent lock. Callers must
// not hold mu_, which is taken here.
Agent::SaveState Agent::CopySaveState() const {
  SaveState st;
  session::Snapshot& s = st.snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the agent lock, which comes before the context manager's.
    ContextManager::Saved ctx = context_.ForSave();
    s.messages = messages_;
    s.meta.first_user_message = FirstUserPreview(messages_);
    s.meta.session_id = session_id_;
    s.meta.created_at = created_at_;
    s.compact_brief = std::move(ctx.compact_brief);
    s.meta.title = session_title_;
    s.meta.auto_compact_spec = std::move(ctx.auto_compact_spec);
    s.meta.keep_recent_turns = ctx.keep_recent_turns;
    s.user_goal = user_goal_;
    s.meta.cwd = opts_.cwd;
    s.meta.provider = opts_.provider;
    s.meta.model = opts_.model;
    s.meta.mode = opts_.mode;
    s.meta.agent_id = profile_.id.empty() ? std::string(kDefaultAgentID) : profile_.id;
  }
  // The agent lock is already released; manifest and pins hand out their own snapshots, which may
  // be slightly newer than the messages.
  s.manifest = manifest_->Snapshot();
  s.pins = pins_->Snapshot();
  s.meta.updated_at = std::chrono::system_clock::now();
  return st;
}

void Agent::PersistSession() { Persist(false, true); }

// Does nothing without a store or once the session was passed on, and then leaves the recorded
// failure as it was. A failure is always logged and recorded; tell only decides whether the hook
// hears of it.
void Agent::Persist(bool last, bool tell) {
  session::Store* store = opts_.sessions.get();
  if (!store || passed_on_) return;
  std::optional<SaveFailure> failed;
  {
    // Held over both the copy and the write. Otherwise two saves could overlap and the older copy
    // could be written last, over the newer one.
    std::lock_guard<std::mutex> order(persist_mu_);
    SaveState st = CopySaveState();
    if (auto saved = store->Save(st.snap); !saved) {
      log::Warn(kit::Context(), "agent.session.save_failed", "session_id", st.snap.meta.session_id, "err",
                saved.error().Text());
      failed = SaveFailure{st.snap.meta.session_id,
                           session::SessionFilePath(store, st.snap.meta.cwd, st.snap.meta.session_id),
                           saved.error().Text(), last || last_save_made_};
    }
    std::lock_guard<std::mutex> lock(save_failure_mu_);
    // A successful save stores an empty value here, which clears an earlier failure.
    save_failure_ = failed;
  }
  // Outside every lock of ours: the hook belongs to the front end.
  if (failed && tell && opts_.on_save_failed) opts_.on_save_failed(*failed);
}

std::optional<SaveFailure> Agent::LastSaveFailure() const {
  std::lock_guard<std::mutex> lock(save_failure_mu_);
  return save_failure_;
}

// Returns nothing both when no failure was pending and when the retry worked; a value means the
// session is still unsaved.
std::optional<SaveFailure> Agent::SaveAgainIfUnsaved() {
  if (!LastSaveFailure()) return std::nullopt;
  PersistSession();
  return LastSaveFailure();
}

std::optional<SaveFailure> Agent::SaveForTheLastTime(bool tell) {
  // The exchange lets only the first caller go on, so the last save is tried once at most. The
  // flag is set before saving, and from then on Persist marks any failure as final.
  if (last_save_made_.exchange(true)) return LastSaveFailure();
  if (!LastSaveFailure()) return std::nullopt;
  Persist(true, tell);
  return LastSaveFailure();
}

session::Snapshot Agent::SessionSnapshot() const { return CopySaveState().snap; }

// From here on Persist returns at once, so this agent no longer writes over a session that another
// one continues.
void Agent::PassSessionOn() { passed_on_ = true; }

std::optional<DamagedResume> Agent::DamagedOnResume() const {
  std::lock_guard<std::mutex> lock(mu_);
  return damaged_;
}

// Saves the current session under its own id, then writes a second copy under a new id. The agent
// itself stays on the old session; the caller gets the new id to open.
errs::Result<std::string> Agent::ForkSession() {
  session::Store* store = opts_.sessions.get();
  if (!store) return errs::Fail(errs::Errorf("session store not available"));
  // Must come before persist_mu_ is locked below: Persist takes the same mutex, which is not
  // recursive.
  PersistSession();
  const std::string new_id = log::NewTraceID();
  std::lock_guard<std::mutex> order(persist_mu_);
  SaveState st = CopySaveState();
  session::Snapshot& s = st.snap;
  const std::string old_id = s.meta.session_id;
  s.meta.session_id = new_id;
  if (!s.meta.title.empty()) s.meta.title += " (fork)";
  s.meta.created_at = s.meta.updated_at = std::chrono::system_clock::now();
  // Unlike in Persist, the error goes straight to the caller and is not recorded as a failure of
  // the agent's own session.
  if (auto saved = store->Save(s); !saved) return errs::Fail(saved.error());
  if (!opts_.cwd.empty() && !old_id.empty()) {
    // The fork's stubs name entries of the old session's cold store; without
    // the copy they point to nothing, which view_detail reports itself.
    const std::string& dir = opts_.project_dir;
    // A failed copy is only logged, since the fork is already saved and usable by then.
    if (auto copied = coldstore::CopyStoreFile(coldstore::StorePath(dir, old_id), coldstore::StorePath(dir, new_id));
        !copied) {
      log::Warn(kit::Context(), "agent.session.fork_cold_copy_failed", "session_id", new_id, "err",
                copied.error().Text());
    }
  }
  return new_id;
}

// ---- Goal ----

errs::Status Agent::SetUserGoal(std::string_view goal) {
  const std::string_view trimmed = textutil::TrimSpace(goal);
  // Measured in bytes after trimming; a goal of exactly the maximum passes. A refused goal leaves
  // the old one in place and saves nothing, while a blank one is accepted and clears the goal.
  if (trimmed.size() > kMaxUserGoalBytes) {
    return errs::Fail(errs::Errorf("goal too long: {} bytes (max {})", trimmed.size(), kMaxUserGoalBytes));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    user_goal_ = std::string(trimmed);
  }
  // Called after the lock is released, because saving locks mu_ again. A failed save does not show
  // in the returned status; it goes to the hook and LastSaveFailure.
  PersistSession();
  return {};
}

std::string Agent::UserGoal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_goal_;
}

void Agent::ClearUserGoal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    user_goal_.clear();
  }
  PersistSession();
}

std::string Agent::SessionTitle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_title_;
}

// ---- Counts and undo ----

size_t Agent::MessageCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_.size();
}

MessageStats Agent::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ComputeStats(messages_);
}

// Walks the history as ComputeStats does but skips the costly token estimate, leaving est_tokens
// at zero. Both must count the same fields: text added to one belongs in the other.
MessageStats Agent::Counts() const {
  MessageStats st;
  std::lock_guard<std::mutex> lock(mu_);
  st.total_messages = static_cast<int64_t>(messages_.size());
  for (const auto& m : messages_) {
    if (m.role == llm::kRoleUser) ++st.user_count;
    if (m.role == llm::kRoleAssistant) ++st.assistant_count;
    if (m.role == llm::kRoleTool) ++st.tool_count;
    for (const auto& b : m.content) {
      st.total_bytes += static_cast<int64_t>(b.text.size() + b.thinking.size());
      if (b.tool_use) st.total_bytes += static_cast<int64_t>(b.tool_use->input.size());
      if (b.tool_result) {
        for (const auto& inner : b.tool_result->content) st.total_bytes += static_cast<int64_t>(inner.text.size());
      }
    }
  }
  return st;
}

// Removes the last user message and everything after it. With user, assistant, user, assistant,
// tool, i goes from 5 down to 3, cut becomes 2, and the first two messages remain.
bool Agent::UndoLastTurn() {
  size_t cut = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t i = messages_.size();
    while (i > 0 && messages_[i - 1].role != llm::kRoleUser) --i;
    // Without a user message nothing is changed or saved.
    if (i == 0) return false;
    cut = i - 1;
    messages_.resize(cut);
    // Marks the history as changed, so figures kept for the previous one are counted again.
    ++history_generation_;
    // In the same hold of the lock: a compaction or summary running beside
    // never sees blocks that point past the shortened history.
    manifest_->TruncateAfterMsgIdx(static_cast<int64_t>(cut));
  }
  PersistSession();
  return true;
}

}  // namespace pelmo::agent
