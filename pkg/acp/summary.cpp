/*
 * Renders the start-up text by appending one Markdown section after another to a single string.
 * BuildStartupSummary drives the work: ModelLine formats the three models that can fall back to
 * the main one, while ScheduleCadence and FirstLine fill the row of each task.
 * PendingTasksForSession is not called from there: the builder prints pending_tasks exactly as
 * given, so selection and ordering must happen before the record reaches it.
 */
#include "pkg/acp/summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/textutil/duration.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::acp {

namespace {

std::string ReportCount(int64_t n) { return textutil::TokenCount(n, textutil::CountStyle::kReport); }

}  // namespace

std::string ModelLine(std::string_view label, std::string_view configured, std::string_view main_model) {
  std::string_view m = textutil::TrimSpace(configured);
  // The trimmed name is compared, so " m-main " also counts as the main model "m-main"; main_model
  // itself is compared as given.
  if (m.empty() || m == main_model) return fmt::format("- {}：_回退主模型_\n", label);
  return fmt::format("- {}：`{}`\n", label, m);
}

std::vector<scheduler::Task> PendingTasksForSession(const std::vector<scheduler::Task>& all,
                                                    std::string_view session_id) {
  std::vector<scheduler::Task> out;
  for (const auto& t : all) {
    if (t.enabled && (t.session_id.empty() || t.session_id == session_id)) out.push_back(t);
  }
  // Stable, so tasks due at the same instant keep their order from the input list.
  std::stable_sort(out.begin(), out.end(),
                   [](const scheduler::Task& a, const scheduler::Task& b) { return a.next_fire_at < b.next_fire_at; });
  return out;
}

std::string ScheduleCadence(const scheduler::Task& task) {
  // The order of these checks decides the label: a loop task with a 5-minute interval reads
  // "loop", and a one-shot task reads "once" whatever its interval.
  if (task.kind == scheduler::kKindLoop) return "loop";
  if (task.kind == scheduler::kKindWakeup || task.one_shot) return "once";
  if (task.interval.count() == 0) return "schedule";
  return "every " + textutil::FormatDuration(task.interval);
}

std::string FirstLine(std::string_view text, size_t limit) {
  std::string_view s = textutil::TrimSpace(text);
  // Trimming came first, so blank lines ahead of the prompt do not yield an empty first line.
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // A tag that fills the whole line stays, since removing it would leave nothing: in
    // "[only-tag]" the bracket is at index 9 of 10 characters.
    if (close != std::string_view::npos && close != s.size() - 1) s = textutil::TrimSpace(s.substr(close + 1));
  }
  if (textutil::RuneCount(s) <= limit) return std::string(s);
  // Cut after `limit` code points: walk lead bytes.
  size_t runes = 0, i = 0;
  // Stops on the lead byte of the character after the last one kept, so no UTF-8 sequence is
  // split: with limit 48 and three-byte characters, i ends at 144.
  for (; i < s.size(); ++i) {
    if (!textutil::IsContinuationByte(static_cast<unsigned char>(s[i]))) {
      if (runes == limit) break;
      ++runes;
    }
  }
  return std::string(s.substr(0, i)) + "…";
}

std::string BuildStartupSummary(const SummaryInput& in) {
  std::string out = "🔧 **当前会话配置**\n\n**模型**\n";
  out += fmt::format("- 主模型：`{}`\n", in.main_model);
  out += ModelLine("分类/压缩", in.classifier_model, in.main_model);
  out += ModelLine("摘要", in.summary_model, in.main_model);
  out += ModelLine("记忆抽取", in.extractor_model, in.main_model);
  std::string_view vision = textutil::TrimSpace(in.vision_model);
  if (vision.empty()) {
    out += "- 识图：_未配置（describe_image 不可用）_\n";
  } else {
    out += fmt::format("- 识图：`{}`\n", vision);
  }
  std::string_view effort = textutil::TrimSpace(in.effort);
  out += fmt::format("- 思考等级：`{}`\n", effort.empty() ? std::string_view("-") : std::string_view(in.effort));

  out += "\n**显示**\n";
  out += fmt::format("- 工具调用：{}\n", in.show_tools ? "开" : "关");
  out += fmt::format("- 思考过程：{}\n", in.show_think ? "开" : "关");

  out += "\n**上下文**\n";
  out += fmt::format("- 窗口：约 {} tokens\n", ReportCount(in.context_window));
  if (in.auto_compact_threshold < 1) {
    out += "- 自动压缩：未开启（`/auto-compact 15%` 开启）\n";
  } else {
    std::string pct;
    // Guards the division: without a known window the percentage is left out. 30000 of 200000
    // gives 15%.
    if (in.context_window > 0) {
      pct = fmt::format("（约 {:.0f}%）", static_cast<double>(in.auto_compact_threshold) * 100.0 /
                                             static_cast<double>(in.context_window));
    }
    out += fmt::format("- 自动压缩：开，阈值 {} = {} tokens{}\n", in.auto_compact_spec,
                       ReportCount(in.auto_compact_threshold), pct);
  }
  if (in.last_input_tokens > 0) out += fmt::format("- 当前已用：约 {} tokens\n", ReportCount(in.last_input_tokens));

  // The number in the heading counts in.mcp only; failed servers get their own rows after the
  // connected ones.
  if (in.mcp.empty()) {
    out += "\n**MCP**：_无_\n";
  } else {
    out += fmt::format("\n**MCP**（{}）\n", in.mcp.size());
  }
  for (const auto& s : in.mcp) out += fmt::format("- `{}`：{} 个工具\n", s.name, s.tools);
  for (const auto& f : in.mcp_failed) out += "- ❌ **" + f.name + "**：" + f.error + "\n";

  // A present but empty list still prints the section, unlike an absent one.
  if (in.pending_tasks) {
    const auto& tasks = *in.pending_tasks;
    if (tasks.empty()) {
      out += "\n**计划任务**：_无待执行_\n";
    } else {
      out += fmt::format("\n**计划任务**（{} 个待执行）\n", tasks.size());
      for (const auto& t : tasks) {
        out += fmt::format("- `{}` {} — {}\n", t.id, ScheduleCadence(t), FirstLine(t.prompt, 48));
      }
    }
  }
  return out;
}

}  // namespace pelmo::acp
