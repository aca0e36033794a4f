// /goal, /auto-compact, /keep-recent, /show_tools, /show_think, and the
// reports of /compact and /classify.
#include <chrono>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"

namespace pelmo::slash::internal {

namespace {

// Turns command arguments into reads or changes of the agent and the context manager, and their
// results into reply text. For the goal, auto-compact, keep-recent and show commands, an empty
// argument reports the current setting and anything else tries to change it. The goal and the show
// flags live in the agent; the other commands go through h.services.context and answer with
// NoContext when it is null. Compact and classify run at once under a time limit and lay out the
// returned counters as a report. The handlers keep no state of their own.
std::string ReportCount(int64_t n) { return textutil::TokenCount(n, textutil::CountStyle::kReport); }

constexpr char kNoContextManager[] = "no context management";

Result NoContext(std::string_view name) {
  return Out(fmt::format("[error] {} is not available in this build ({})", name, kNoContextManager));
}

// Returns an empty string for an unknown or zero window, which also avoids dividing by zero.
// Otherwise it gives a bracketed percentage that callers append straight after the token count:
// 512000 of 1000000 is 51.2, shown as 51%.
std::string ShareNote(int64_t threshold, int64_t window) {
  if (window <= 0) return "";
  return fmt::format("（约占窗口 {:.0f}%）", 100.0 * static_cast<double>(threshold) / static_cast<double>(window));
}

// A whole decimal number with an optional sign; nullopt otherwise.
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // i is the index of the first digit, so a sign does not count towards the length limit below.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Refuses a lone sign and more than 18 digits. Any 18-digit number fits in int64_t, so
  // std::stoll below cannot go out of range.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return std::stoll(s);
}

// Member function pointers let both show commands share one body. Setting a flag to the value it
// already has still calls the setter and answers, for example, "on → on".
Result ShowToggle(const Handler& h, const std::string& arg, std::string_view label, bool (agent::Agent::*get)() const,
                  void (agent::Agent::*set)(bool)) {
  if (!h.agent) return Out(kNoAgent);
  // Read before the setter runs, since the replies show the old value to the left of the arrow.
  const char* cur = ((*h.agent).*get)() ? "on" : "off";
  const std::string a = Lower(Trim(arg));
  if (a.empty()) return Out(fmt::format("{}={}", label, cur));
  if (a == "1" || a == "on" || a == "yes" || a == "true") {
    ((*h.agent).*set)(true);
    return Out(fmt::format("[{}] {} → on", label, cur));
  }
  if (a == "0" || a == "no" || a == "off" || a == "false") {
    ((*h.agent).*set)(false);
    return Out(fmt::format("[{}] {} → off", label, cur));
  }
  // Quotes the argument trimmed but not lowercased, so users see what they typed.
  return Out(fmt::format("[error] invalid value {} (use on|off)", textutil::Quote(Trim(arg))));
}

}  // namespace


Result HandleGoal(const Handler& h, const std::string& arg) {
  const std::string a = Trim(arg);
  if (a.empty()) {
    const std::string g = h.agent->UserGoal();
    if (g.empty()) return Out("[ok] 未设置用户目标。用法：/goal <你的强制目标>（每轮都会注入提醒），/goal clear 清除。");
    return Out(Fenced("当前用户目标（每轮注入，直到 /goal clear）：\n" + g));
  }
  // The clearing words count only as the whole argument: "clear" removes the goal, while "clear
  // the backlog" becomes the new one.
  if (a == "off" || a == "clear" || a == "reset" || a == "取消" || a == "清除") {
    h.agent->ClearUserGoal();
    return Out("[ok] 用户目标已清除。");
  }
  // The agent may refuse the text. In that case its reason is passed on and no success is
  // reported.
  if (auto st = h.agent->SetUserGoal(a); !st) return Out("[error] /goal: " + st.error().Text());
  return Out(Fenced("[ok] 用户目标已设定（下一轮起每轮注入，agent 会持续围绕它、不会擅自判完）：\n" + a));
}

Result HandleAutoCompact(const Handler& h, const std::string& arg) {
  if (!h.services.context) return NoContext("/auto-compact");
  ContextManager& cm = *h.services.context;
  const std::string a = Trim(arg);
  // Fetched before the branches because both the setting reply and the report relate their numbers
  // to it.
  const int64_t window = h.agent->ContextWindow();
  if (!a.empty()) {
    // The argument goes to the manager as typed apart from trimming. It interprets forms such as
    // 256K, 15% or off, and this handler judges the outcome only by the returned status.
    auto st = cm.SetAutoCompact(a);
    if (!st) return Out("[error] " + st.error().Text());
    // A threshold below 1 means auto-compaction is off, here and in the report below, so no word
    // such as "off" is compared in this function.
    if (st->threshold >= 1)
      return Out(fmt::format("[ok] 自动压缩阈值改为 {} = {} tokens{}，已持久化（重启仍有效）。\n上下文超过该值时自动触发压缩。",
                             st->spec, ReportCount(st->threshold), ShareNote(st->threshold, window)));
    return Out("[ok] 自动压缩已关闭（设了 off）。");
  }
  const AutoCompactStatus st = cm.GetAutoCompact();
  if (st.threshold < 1)
    return Out(fmt::format("自动压缩：未开启。\n当前不会因上下文增长自动压缩（仅滚动 classifier 在跑）。\n"
                           "用法：/auto-compact 512000  或  256K  或  15%  开启；/auto-compact off 关闭。\n（上下文窗口约 {} tokens）",
                           ReportCount(window)));
  return Out(fmt::format("自动压缩：已开启，阈值 {} = {} tokens{}。\n上下文超过该值时自动触发 /compact。\n当前已用约 {} tokens。\n"
                         "改阈值：/auto-compact <值>；关闭：/auto-compact off。",
                         st.spec, ReportCount(st.threshold), ShareNote(st.threshold, window), ReportCount(st.last_input_tokens)));
}

Result HandleKeepRecent(const Handler& h, const std::string& arg) {
  if (!h.services.context) return NoContext("/keep-recent");
  ContextManager& cm = *h.services.context;
  const std::string a = Trim(arg);
  // Shared by the two ways of switching off: a word or "0", and a parsed number below 1.
  static const char kOff[] = "[ok] 上下文硬窗口已关闭——恢复发送全部历史（压缩态）。已持久化。";
  if (a.empty()) {
    const int64_t n = cm.KeepRecentTurns();
    if (n > 0)
      return Out(fmt::format("上下文硬窗口：已开启，只发最近 {} 轮。更早的轮次从 payload 拿掉，可 search_sessions / view_detail 召回。\n"
                             "改：/keep-recent <N>；关闭：/keep-recent off。",
                             n));
    return Out("上下文硬窗口：未开启（仍发送全部历史的压缩态）。\n开启后只把最近 N 轮发给 LLM，更早的整轮从 payload 拿掉"
               "（仍在本地+冷存储，可 search_sessions / view_detail 召回）——长会话省 token 的主力。\n"
               "用法：/keep-recent <N>（最少 3 轮）；/keep-recent off 关闭。");
  }
  const std::string l = Lower(a);
  // Must come before ParseInt, which would reject the words as non-numbers and turn a request to
  // switch off into an error.
  if (l == "0" || l == "off" || l == "none" || l == "关闭" || l == "disable") {
    cm.SetKeepRecentTurns(0);
    return Out(kOff);
  }
  const auto n = ParseInt(a);
  // Tests whether a number was parsed, not whether it is zero; zero and negatives are handled
  // next.
  if (!n)
    return Out(fmt::format("[error] /keep-recent: 需要整数轮数或 off（你传了 {}）。用法：/keep-recent 5 | /keep-recent off",
                           textutil::Quote(a)));
  // Catches what the word list lets through, such as "00" or "-2". They switch the window off
  // instead of reaching the manager as a turn count.
  if (*n < 1) {
    cm.SetKeepRecentTurns(0);
    return Out(kOff);
  }
  // The manager may raise the count to its minimum and returns the value in force. If 1 is asked
  // for and 3 comes back, the note names both numbers and the rest of the reply uses 3.
  const int64_t eff = cm.SetKeepRecentTurns(*n);
  const std::string note = eff > *n ? fmt::format("（你传了 {}，已抬到下限 {}）", *n, eff) : "";
  return Out(fmt::format("[ok] 上下文硬窗口设为最近 {} 轮{}，已持久化（重启仍有效）。\n下一轮起只发最近 {} 轮，更早的整轮从 payload 拿掉。"
                         "模型缺更早上下文时用 search_sessions / view_detail 召回。",
                         eff, note, eff));
}

Result HandleShowTools(const Handler& h, const std::string& arg) {
  return ShowToggle(h, arg, "show_tools", &agent::Agent::ShowTools, &agent::Agent::SetShowTools);
}

Result HandleShowThink(const Handler& h, const std::string& arg) {
  return ShowToggle(h, arg, "show_think", &agent::Agent::ShowThink, &agent::Agent::SetShowThink);
}

Result HandleCompact(const Handler& h) {
  if (!h.services.context) return NoContext("/compact");
  // The limit is set on a context made from h.ctx, and CompactNow receives that one rather than
  // the handler's own.
  auto [ctx, cancel] = kit::WithTimeout(h.ctx, std::chrono::seconds(180));
  auto r = h.services.context->CompactNow(ctx);
  // Called before the result is examined, so the error return below cannot skip it.
  cancel();
  if (!r) return Out("[error] compact: " + r.error().Text());
  std::string out = fmt::format("[ok] /compact done in {}ms\n", r->duration_ms);
  out += fmt::format("  turns: {} total → {} dropped, {} summarized, {} kept, {} refused\n", r->turns_total,
                     r->turns_dropped, r->turns_summarized, r->turns_kept, r->turns_refused);
  // The difference is before minus after, so shrinking shows as positive: 40 → 12 gives Δ 28. The
  // bytes line follows the same rule.
  out += fmt::format("  messages: {} → {} (Δ {})\n", r->messages_before, r->messages_after,
                     r->messages_before - r->messages_after);
  out += fmt::format("  bytes:    {} → {} (Δ {})\n", r->bytes_before, r->bytes_after, r->bytes_before - r->bytes_after);
  if (r->recent_guard_relaxed) out += "  recent-turn guard: RELAXED (death-loop ceiling exceeded)\n";
  // A failed briefer does not fail the command: the reply still opens with [ok], and this line
  // gives the error in place of the recap size.
  if (!r->briefer_error.empty()) out += fmt::format("  briefer: FAILED — {} (existing recap preserved)\n", r->briefer_error);
  else out += fmt::format("  briefer: ok, {} bytes of recap\n", r->recap_bytes);
  return Out(std::move(out));
}

Result HandleClassify(const Handler& h) {
  if (!h.services.context) return NoContext("/classify");
  // Allows 600 seconds, against 180 for /compact. As there, cancel runs before any return.
  auto [ctx, cancel] = kit::WithTimeout(h.ctx, std::chrono::seconds(600));
  auto r = h.services.context->ClassifyNow(ctx);
  cancel();
  if (!r) return Out("[error] classify: " + r.error().Text());
  // A skip is a successful result without a run, so the reply gives only the reason and none of
  // the counters.
  if (r->skipped) return Out("[skipped] " + r->skip_reason);
  // The limit is tested first, so a turn_limit of 0 reads "all turns" even in old-batch mode. With
  // a limit of 5 the mode decides between "earliest 5 turns" and "last 5 turns".
  std::string scope = r->turn_limit < 1    ? std::string("all turns")
                      : r->old_batch_mode ? fmt::format("earliest {} turns (+ current pinned, old-batch mode)", r->turn_limit)
                                          : fmt::format("last {} turns", r->turn_limit);
  return Out(fmt::format(
      "[ok] classifier ran in {}ms ({} pass{}, stop={})\n  last pass XML : {} bytes (per-block clip {} bytes, {})\n"
      "  actions       : {} (across all passes)\n  dropped       : {} (blocks removed from history)\n"
      "  summarized    : {} (async — body swaps in when LLM returns)\n  pinned        : {}\n  unpinned      : {}\n"
      "  kept          : {}\n  skipped (current turn) : {}\n  skipped (unknown id)   : {}",
      r->duration_ms, r->passes, r->passes == 1 ? "" : "es", r->stop_reason, r->last_pass_xml_bytes,
      r->per_block_clip_bytes, scope, r->actions, r->dropped, r->summarized, r->pinned, r->unpinned, r->kept,
      r->skipped_current_turn, r->skipped_unknown_id));
}

}  // namespace pelmo::slash::internal
