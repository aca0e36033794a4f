/*
 * Builds prompts by appending headed sections to one string. For a round, the flat task list is
 * filtered and grouped by parent id, then printed depth first from the root; change lines, refused
 * entries and the closing instruction follow. A worker's prompt is put together the same way from
 * its task's fields and a resource template. Long free text passes through clipping helpers that
 * count characters but cut at byte offsets found by decoding, so a cut falls between characters.
 * No state is kept between calls.
 */
#include "pkg/agent/leader_text.h"

#include <map>

#include <fmt/format.h>

#include "pelmo_agent_resources.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

// Byte offset after the first n characters of s (s.size() when shorter).
size_t RunePrefixEnd(std::string_view s, size_t n) {
  // With n = 2 on "aé漢" (1, 2 and 3 bytes) the offset goes 0, 1, 3. The size check ends the walk
  // on short text, so an empty rest is never decoded.
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += textutil::DecodeRune(s.substr(at)).width;
  return at;
}

// Byte offset where the last n characters of s begin.
size_t RuneSuffixStart(std::string_view s, size_t n) {
  // Walks back from the end: for "aé漢" and n = 2 the offset goes 6, 3, 1, which leaves "é漢" as the
  // suffix.
  size_t at = s.size();
  for (size_t i = 0; i < n && at > 0; ++i) at -= textutil::DecodeLastRune(s.substr(0, at)).width;
  return at;
}

// Appends t, then recurses into its children one level deeper, so siblings keep the order they
// have in the children map. Each level indents by two spaces, and the field lines by two more: at
// depth 2 the task starts after 4 spaces and its purpose after 6.
void RenderTask(std::string& out, const workloom::Task& t, int depth, int64_t root_id,
                const std::map<int64_t, std::vector<const workloom::Task*>>& children) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += fmt::format("{}{} {} [{}]", indent, t.id, t.name, workloom::StatusName(t.status));
  if (t.stats.total > 0) {
    out += fmt::format(" (subtree: done={} failed={} open={} / total={})", t.stats.done, t.stats.failed,
                       t.stats.todo + t.stats.in_progress + t.stats.blocked, t.stats.total);
  }
  if (t.id == root_id) out += "  ← ROOT(容器任务,勿 cancel/skip/mark/update)";
  out += "\n";
  auto extra = [&](const char* key) -> std::string {
    auto it = t.extra.find(key);
    return it == t.extra.end() ? std::string() : it->second;
  };
  if (auto v = extra("purpose"); !v.empty()) out += fmt::format("{}  purpose: {}\n", indent, ClipLine(v, 200));
  if (auto v = extra("deliverable"); !v.empty()) out += fmt::format("{}  deliverable: {}\n", indent, ClipLine(v, 200));
  if (auto v = extra("depends_on"); !v.empty()) out += fmt::format("{}  depends_on: {}\n", indent, v);
  auto it = children.find(t.id);
  if (it == children.end()) return;
  for (const workloom::Task* c : it->second) RenderTask(out, *c, depth + 1, root_id, children);
}

}  // namespace

std::string CollapseLines(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "\r\n" pair is consumed as one break; a '\r' without '\n' after it is copied unchanged.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      spaced += ' ';
      ++i;
    } else if (c == '\n' || c == '\t') {
      spaced += ' ';
    } else {
      spaced += c;
    }
  }
  std::string out;
  out.reserve(spaced.size());
  for (char c : spaced) {
    // The first space of a run is kept, even at the very start: "a\r\n\tb" becomes "a  b" and then
    // "a b".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

std::string ClipLine(std::string_view text, size_t n) {
  // Collapsing comes before counting, so whitespace runs don't use up the limit. With n = 2,
  // "a\n\nb" becomes "a b", three characters, and is cut to "a " plus the ellipsis.
  const std::string c = CollapseLines(textutil::TrimSpace(text));
  if (textutil::RuneCount(c) <= n) return c;
  return c.substr(0, RunePrefixEnd(c, n)) + "…";
}

std::string ClipMid(std::string_view text, size_t head, size_t tail) {
  const std::string_view t = textutil::TrimSpace(text);
  if (t.empty()) return "";
  // The length is measured before collapsing. Past this check the text is longer than head + tail,
  // so the two pieces cut below can't overlap.
  if (textutil::RuneCount(t) <= head + tail) return CollapseLines(t);
  return CollapseLines(t.substr(0, RunePrefixEnd(t, head))) + " … " + CollapseLines(t.substr(RuneSuffixStart(t, tail)));
}

std::string RenderTreeForLeader(const std::vector<workloom::Task>& tasks, int64_t root_id) {
  // Both containers hold pointers into tasks, which stays unchanged for the whole call. All
  // grouping is done before printing, so a child may come before its parent in the list.
  std::vector<const workloom::Task*> roots;
  std::map<int64_t, std::vector<const workloom::Task*>> children;
  int filtered = 0;
  for (const auto& t : tasks) {
    // The root is tested before its status, so a finished root is still printed and isn't counted
    // as filtered.
    if (t.id == root_id) {
      roots.push_back(&t);
    } else if (workloom::IsEndStatus(t.status)) {
      ++filtered;
    } else {
      children[t.parent_id].push_back(&t);
    }
  }
  std::string out;
  for (const workloom::Task* r : roots) RenderTask(out, *r, 0, root_id, children);
  if (filtered > 0) out += fmt::format("(已过滤 {} 个终态任务 — 旧会话遗留,本轮无需关心)\n", filtered);
  return out;
}

std::string RenderChangeForLeader(const ChangeRecord& c) {
  const std::string transition = c.is_new ? "[new]→" + c.new_status : c.old_status + "→" + c.new_status;
  std::string out = fmt::format("- {} {}  {}\n", c.id, c.name, transition);
  // A summary of up to 600 characters is kept whole; a longer one keeps its first 400 and last
  // 200, so both its opening and its conclusion reach the leader.
  if (!c.summary.empty()) out += fmt::format("  summary: {}\n", ClipMid(c.summary, 400, 200));
  return out;
}

std::string BuildLeaderUserMessage(std::string_view goal, const std::vector<workloom::Task>& tasks, int64_t root_id,
                                   int64_t round, const std::vector<ChangeRecord>& changes,
                                   const std::vector<std::string>& refused) {
  std::string out = fmt::format("## 大背景\n{}\n\n", textutil::TrimSpace(goal));
  out += "## 目标树(当前快照)\n";
  if (tasks.empty()) {
    out += "(空,只有 root)\n\n";
  } else {
    out += RenderTreeForLeader(tasks, root_id) + "\n";
  }
  // The heading is left without a line break because each branch ends it differently: the first
  // round adds its note on the same line, the others start a new one.
  out += "## 上一轮变化";
  // The round is checked before the list, so changes passed in for round 1 are not shown.
  if (round <= 1) {
    out += "(首轮,无变化记录)\n\n";
  } else if (!changes.empty()) {
    out += "\n";
    for (const auto& c : changes) out += RenderChangeForLeader(c);
    out += "\n";
  } else {
    out += "\n(自上轮以来无 status 变化)\n\n";
  }
  if (!refused.empty()) {
    out += "## 上一轮未执行的条目\n";
    for (const auto& r : refused) out += "- " + r + "\n";
    out += "\n";
  }
  out += fmt::format("## 你的回合(第 {} 轮)\n", round);
  out +=
      "基于上面的状态,输出 `<plan>...</plan>` 决定下一步。完成全部用户目标后输出 "
      "`<done>给用户的最终回复</done>`。\n";
  return out;
}

std::string AssembleWorkerPrompt(std::string_view goal, const std::vector<std::string>& upstream_blocks,
                                 std::string_view leader_context, std::string_view name, std::string_view purpose,
                                 std::string_view deliverable, std::string_view deliverable_path) {
  std::string out = "你是 Leader 派出来执行一个子任务的 agent。\n\n";
  if (!goal.empty()) out += fmt::format("## 大背景(整个会话要解决的问题)\n{}\n\n", textutil::TrimSpace(goal));
  if (!upstream_blocks.empty()) {
    out += "## 上游产物(来自依赖任务)\n";
    for (const auto& b : upstream_blocks) out += b + "\n";
  }
  if (!textutil::TrimSpace(leader_context).empty()) {
    out += fmt::format("## 上下文补充(Leader 提供)\n{}\n\n", textutil::TrimSpace(leader_context));
  }
  out += "## 你的子任务\n";
  if (!name.empty()) out += fmt::format("目标:{}\n", name);
  if (!purpose.empty()) out += fmt::format("目的:{}\n", purpose);
  if (!deliverable.empty()) out += fmt::format("期望交付物:{}\n", deliverable);
  out += "\n";
  // Copied into a string of its own because the slot is filled in place. Only the first slot is
  // replaced, an empty path just removes it, and a template without the slot goes in as it is.
  std::string rules(res::Resource("leader_worker_delivery.md"));
  const std::string slot = "{{deliverable_path}}";
  if (const size_t at = rules.find(slot); at != std::string::npos) rules.replace(at, slot.size(), deliverable_path);
  out += rules;
  return out;
}

std::string_view LeaderSystemPrompt() { return res::Resource("leader_system.md"); }

}  // namespace pelmo::agent
