/*
 * Turns the records of compaction and classifier runs into readable text and stores that text as
 * files in a state folder. The functions ending in DumpText, and the renderers they call, only
 * build strings; WriteDump alone reaches the file system, through env, and takes text that is
 * already finished. File names are the only index of what is stored: DumpFileName puts time and
 * kind into the name, and KindOfName reads them back when PruneKind looks for old files. The stamp
 * layout and the kind parts must therefore change on both sides together.
 */
#include "pkg/compact/dump.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "pkg/compact/turns.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/session/session.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compact {

namespace fs = std::filesystem;

namespace {

// Only the length of this text is used: 21 characters with the closing underscore. The fixed
// positions in KindOfName and the output of Stamp follow the same layout.
constexpr std::string_view kStampShape = "YYYYMMDDTHHMMSS.mmmZ_";

std::string HeaderTime(Clock::time_point t) { return textutil::FormatRFC3339(t, true); }

// Fixed width, zero padding and UTC make the order of names the order of time, which PruneKind
// relies on when it sorts.
std::string Stamp(Clock::time_point now) {
  // Rounding down rather than towards zero keeps the remainder within 0 to 999 ms, even for a time
  // before 1970, so the last field stays three digits wide.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  const std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The kind of a dump file of ours, from its name; false for other files.
bool KindOfName(std::string_view name, DumpKind& kind) {
  // The name must be longer than 21 + 4 = 25 characters, so something stands between stamp and
  // extension. This test has to come first: it makes the fixed indexes up to 20 below valid.
  if (name.size() <= kStampShape.size() + 4 || !name.ends_with(".txt")) return false;
  if (name[8] != 'T' || name[15] != '.' || name[19] != 'Z' || name[20] != '_') return false;
  // The digit positions are those left over between the separators at 8, 15, 19 and 20.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 18}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const std::string_view rest = name.substr(kStampShape.size());
  // The FAILED forms are tested before the short ones because "compact_FAILED_x" also starts with
  // "compact_". A name with none of the four prefixes counts as kForced, whose kind part is empty.
  if (rest.starts_with("compact_FAILED_")) kind = DumpKind::kCompactFailed;
  else if (rest.starts_with("compact_")) kind = DumpKind::kCompact;
  else if (rest.starts_with("classifier_FAILED_")) kind = DumpKind::kClassifierFailed;
  else if (rest.starts_with("classifier_")) kind = DumpKind::kClassifier;
  else kind = DumpKind::kForced;
  return true;
}

// Best effort: a dump that cannot be listed or removed stays.
void PruneKind(platform::Env& env, const std::string& dir, DumpKind kind) {
  std::vector<platform::DirEntry> entries;
  // A failed listing ends the pruning quietly; WriteDump still gives the path of the dump it has
  // written.
  if (env.ListDir(dir, entries) != 0) return;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    DumpKind k;
    // Folders and names of another shape are passed over, so pruning leaves them alone. k is read
    // only after KindOfName returned true, which is when it has been set.
    if (!e.is_dir && KindOfName(e.name, k) && k == kind) names.push_back(e.name);
  }
  if (names.size() <= kDumpsPerKind) return;
  std::sort(names.begin(), names.end());  // the stamp leads, so name order is time order
  // Removes from the oldest end: with 23 names, indexes 0, 1 and 2 go and the newest 20 stay. A
  // failed removal does not stop the loop.
  for (size_t i = 0; i + kDumpsPerKind < names.size(); ++i) (void)env.Remove((fs::path(dir) / names[i]).string());
}

// Ends in a line feed, so a section's body can be appended directly and starts on its own line.
std::string Banner(std::string_view title) { return fmt::format("==================== {} ====================\n", title); }

}  // namespace

// Text that does not parse comes back unchanged, so a broken or cut-off tool input still shows up
// in the dump.
std::string IndentJSON(const std::string& raw) {
  auto j = jsonkit::ParseOrDiscarded(raw);
  if (j.is_discarded()) return raw;
  const std::string dumped = jsonkit::Dump(j, 2);
  std::string out;
  for (char c : dumped) {
    out.push_back(c);
    // Line feeds inside JSON strings are escaped, so the ones found here are layout only and
    // adding blanks after them does not alter a value.
    if (c == '\n') out += "    ";
  }
  return out;
}

// Appends to out. Trailing line breaks are dropped first, so "a\n\nb\n" gives three lines, the
// middle one holding just the prefix.
void WriteIndented(std::string& out, std::string_view text, std::string_view prefix) {
  // Tested before the trimming: an empty text writes nothing, whereas a text made only of line
  // breaks is trimmed to nothing and still gives one line with the prefix.
  if (text.empty()) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    // The last line has no line feed after it; npos then means "up to the end" and also ends the
    // loop once that line is written.
    const size_t nl = text.find('\n', start);
    out += prefix;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The type string decides which field is read. A type not known here is printed by its name with
// whatever text the block carries, so new block types remain visible in dumps.
void RenderBlockForDebug(std::string& out, const llm::ContentBlock& b) {
  if (b.type == llm::kBlockText) {
    out += "  [text]\n";
    WriteIndented(out, b.text, "    ");
  } else if (b.type == llm::kBlockThinking) {
    out += "  [thinking]\n";
    WriteIndented(out, b.thinking, "    ");
  } else if (b.type == llm::kBlockToolUse) {
    // Type and payload are separate fields, so a block can claim to be a tool call and carry none;
    // it must be tested before the id and name are read.
    if (!b.tool_use) {
      out += "  [tool_use] (nil)\n";
      return;
    }
    fmt::format_to(std::back_inserter(out), "  [tool_use id={} name={}]\n", b.tool_use->id, b.tool_use->name);
    WriteIndented(out, IndentJSON(b.tool_use->input), "    ");
  } else if (b.type == llm::kBlockToolResult) {
    if (!b.tool_result) {
      out += "  [tool_result] (nil)\n";
      return;
    }
    fmt::format_to(std::back_inserter(out), "  [tool_result id={}{}]\n", b.tool_result->tool_use_id,
                   b.tool_result->is_error ? " is_error=true" : "");
    // The text of each part is written whatever the part's type; a part without text adds no line,
    // because WriteIndented skips empty text.
    for (const auto& c : b.tool_result->content) WriteIndented(out, c.text, "    ");
  } else {
    fmt::format_to(std::back_inserter(out), "  [{}]\n", b.type);
    WriteIndented(out, b.text, "    ");
  }
}

// These strings are what KindOfName looks for. If one changed only here, new dumps would be
// counted under another kind and pruned with it.
std::string_view DumpKindPart(DumpKind kind) {
  switch (kind) {
    case DumpKind::kForced: return "";
    case DumpKind::kCompact: return "compact_";
    case DumpKind::kCompactFailed: return "compact_FAILED_";
    case DumpKind::kClassifier: return "classifier_";
    case DumpKind::kClassifierFailed: return "classifier_FAILED_";
  }
  return "";
}

std::string DumpDir(const std::string& state_dir) { return (fs::path(state_dir) / "compress_context").string(); }

// A failed compaction without a session id gives, for example,
// "20261214T221530.042Z_compact_FAILED_nosid.txt".
std::string DumpFileName(Clock::time_point now, DumpKind kind, std::string_view session_id) {
  std::string part = "nosid";
  if (!session_id.empty()) {
    // The id may come from a client or the command line: the same file-name
    // rule as session files keeps it inside the folder.
    part = textutil::SafeCut(session::SanitizeID(session_id), 16);
  }
  return Stamp(now) + "_" + std::string(DumpKindPart(kind)) + part + ".txt";
}

// The steps depend on their order: the folder must exist before the write, and pruning comes after
// it, so the new file counts as one of the twenty kept.
errs::Result<std::string> WriteDump(const std::string& state_dir, DumpKind kind, std::string_view session_id,
                                    std::string_view text, Clock::time_point now, platform::Env& env) {
  const std::string dir = DumpDir(state_dir);
  // The modes limit folder and file to the owner, since a dump can hold whole conversations.
  if (auto st = env.EnsureDir(dir, 0700); !st) return errs::Fail(st.error());
  const std::string path = (fs::path(dir) / DumpFileName(now, kind, session_id)).string();
  if (auto st = env.WriteFileAtomic(path, text, 0600); !st) return errs::Fail(st.error());
  PruneKind(env, dir, kind);
  return path;
}

// Appends to out without clearing it, so callers can put headings before and between lists. The
// index printed is the zero-based position in the vector.
void RenderMessagesForDump(std::string& out, const std::vector<llm::Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    fmt::format_to(std::back_inserter(out), "[{}] role={}  size={}\n", i, m.role,
                   textutil::HumanBytes(MessageBytes(m)));
    for (const auto& b : m.content) RenderBlockForDebug(out, b);
    out.push_back('\n');
  }
}

std::string RenderMessagesForDump(const std::vector<llm::Message>& messages) {
  std::string out;
  RenderMessagesForDump(out, messages);
  return out;
}

std::string ForcedDumpText(Clock::time_point now, const ForcedDumpInput& in) {
  std::string out;
  // The inserter appends to the end of out at each write, so formatted output and plain += can be
  // mixed freely and stay in order.
  auto w = std::back_inserter(out);
  const int64_t saved = in.tokens_before - in.tokens_after;
  // The first test also guards the division. The percentage is cut to a whole number: 120000
  // before and 45000 after save 75000, shown as 62%. If the count grew from 100 to 130, the line
  // reads "saved -30, 0%".
  const int64_t pct = in.tokens_before > 0 && saved > 0 ? saved * 100 / in.tokens_before : 0;
  fmt::format_to(w, "=== forced light compaction @ {} ===\n", HeaderTime(now));
  fmt::format_to(w, "session_id     = {}\n", in.session_id);
  fmt::format_to(w, "model          = {}\n", in.model);
  fmt::format_to(w, "context_window = {} tokens\n", in.context_window);
  // The threshold is the product without its fraction: a window of 200000 at ratio 0.75 shows
  // 150000.
  fmt::format_to(w, "trigger_ratio  = {:.2f} (threshold {} tokens)\n", in.ratio,
                 static_cast<int64_t>(static_cast<double>(in.context_window) * in.ratio));
  fmt::format_to(w, "tokens         : before={}  →  after={}  (saved {}, {}%)\n", in.tokens_before, in.tokens_after,
                 saved, pct);
  // The message lists are optional pointers: a null one counts as 0 messages here and leaves its
  // section below empty.
  fmt::format_to(w, "messages       : before={}  →  after={}\n\n", in.before ? in.before->size() : 0,
                 in.after ? in.after->size() : 0);
  out += Banner("BEFORE");
  if (in.before) RenderMessagesForDump(out, *in.before);
  out += "\n" + Banner("AFTER");
  if (in.after) RenderMessagesForDump(out, *in.after);
  return out;
}

// Writes the totals of the run first, then one section per pass in the order of r.passes. With no
// passes the text ends after the totals.
std::string ClassifierDumpText(Clock::time_point now, std::string_view mode, std::string_view session_id,
                               std::chrono::milliseconds total, const LoopResult& r) {
  std::string out;
  auto w = std::back_inserter(out);
  fmt::format_to(w, "=== classifier loop ({}) @ {} ===\n", mode, HeaderTime(now));
  fmt::format_to(w, "session_id            = {}\n", session_id);
  fmt::format_to(w, "classifier_target     = {}/{}\n", r.provider, r.model);
  fmt::format_to(w, "total_duration        = {}ms\n", total.count());
  fmt::format_to(w, "passes                = {}\n", r.passes.size());
  fmt::format_to(w, "stop_reason           = {}\n", r.stop_reason);
  fmt::format_to(w, "applied_anything      = {}\n", r.applied_anything);
  fmt::format_to(w, "actions_total         = {}\n", r.actions_total);
  fmt::format_to(w, "  dropped             = {} (blocks removed from history)\n", r.total.dropped);
  fmt::format_to(w, "  summarized_kicked   = {} (async — body swaps in later)\n", r.total.summarized_kicked);
  fmt::format_to(w, "  pinned              = {}\n", r.total.pinned);
  fmt::format_to(w, "  unpinned            = {}\n", r.total.unpinned);
  fmt::format_to(w, "  kept                = {}\n", r.total.kept);
  fmt::format_to(w, "  skipped_current_turn= {} (refused: still active)\n", r.total.skipped_current_turn);
  fmt::format_to(w, "  skipped_unknown_id  = {}\n", r.total.skipped_unknown_id);
  fmt::format_to(w, "  redirected_tool→tr  = {} (model mistargeted tool_use; we auto-routed to its tool_result)\n",
                 r.total.redirected_tool_use_to_tr);
  // This is the error of the whole run; a pass that failed shows its own error in its section.
  if (r.err) fmt::format_to(w, "last_error            = {}\n", r.err->Text());
  out += "\n";
  const size_t n = r.passes.size();
  for (size_t i = 0; i < n; ++i) {
    const PassRecord& p = r.passes[i];
    fmt::format_to(w, "==================== PASS {} / {} ====================\n", i + 1, n);
    // A turn count below 1 means no window was applied, as in RenderXML. A count of 30 reads "last
    // 30 turns", or "earliest 30 turns ..." when the window was taken from the old end.
    std::string window = p.chosen_turns < 1       ? std::string("all turns")
                         : p.chosen_from_earliest ? fmt::format("earliest {} turns (+ current pinned) — old-batch mode",
                                                                p.chosen_turns)
                                                  : fmt::format("last {} turns", p.chosen_turns);
    fmt::format_to(w, "rendered_xml_bytes    = {} (per-block clip {}, {})\n", p.rendered_xml_bytes, p.chosen_clip,
                   window);
    fmt::format_to(w, "raw_response_bytes    = {}\n", p.raw.size());
    fmt::format_to(w,
                   "actions               = {} (dropped={}, summarized={}, pinned={}, unpinned={}, kept={}, "
                   "skip_current={}, skip_unknown={})\n",
                   p.actions.size(), p.summary.dropped, p.summary.summarized_kicked, p.summary.pinned,
                   p.summary.unpinned, p.summary.kept, p.summary.skipped_current_turn, p.summary.skipped_unknown_id);
    fmt::format_to(w, "duration              = {}ms\n", p.duration.count());
    if (p.err) fmt::format_to(w, "ERROR                 = {}\n", p.err->Text());
    out += "\n---------- ACTIONS ----------\n";
    if (p.actions.empty()) out += "(no actions returned)\n";
    for (size_t k = 0; k < p.actions.size(); ++k) {
      const Action& a = p.actions[k];
      if (a.op == "pin") {
        // The line is left open here, because the block id and content are added only when set;
        // the line feed follows after them. Quoting keeps an empty label visible.
        fmt::format_to(w, "  [{}] PIN         label={}", k, textutil::Quote(a.pin_label));
        if (!a.block_id.empty()) out += "   from_block=" + a.block_id;
        // TruncateOneLine removes line breaks from the model's text and limits it to 120
        // characters, which keeps one action on one line.
        if (!a.pin_content.empty()) out += "   content=" + TruncateOneLine(a.pin_content, 120);
        out += "\n";
      } else if (a.op == "drop") {
        fmt::format_to(w, "  [{}] DROP        {}\n", k, a.block_id);
      } else if (a.op == "keep") {
        fmt::format_to(w, "  [{}] KEEP        {}\n", k, a.block_id);
      } else if (a.op == "unpin") {
        fmt::format_to(w, "  [{}] UNPIN       label={}\n", k, textutil::Quote(a.pin_label));
      } else if (a.op == "summary") {
        fmt::format_to(w, "  [{}] SUMMARY     {}", k, a.block_id);
        if (!a.summary_hint.empty()) out += "   hint=" + TruncateOneLine(a.summary_hint, 120);
        out += "\n";
      } else {
        // Padding the op to ten columns plus two blanks lines its block id up with those of the
        // named ops above.
        fmt::format_to(w, "  [{}] {:<10}  {} (raw, unknown op)\n", k, a.op, a.block_id);
      }
    }
    out += "\n---------- RAW LLM RESPONSE ----------\n";
    // Up to 8192 bytes are shown whole. A longer response keeps its first and last 4096, so one of
    // 10000 bytes reports 1808 elided.
    if (p.raw.size() <= 8192) {
      out += p.raw;
    } else {
      out.append(p.raw, 0, 4096);
      fmt::format_to(w, "\n... [middle {} bytes elided] ...\n", p.raw.size() - 8192);
      out.append(p.raw, p.raw.size() - 4096, 4096);
    }
    out += "\n\n";
    // Only the first pass shows the state before and only the last one the state after. A run of a
    // single pass meets both conditions and shows both. An empty snapshot drops its heading too.
    if (i == 0 && !p.before_rendered.empty()) {
      out += "---------- BEFORE (first pass — snapshot sent to classifier) ----------\n";
      out += p.before_rendered;
      out += "\n\n";
    }
    if (i + 1 == n && !p.after_rendered.empty()) {
      out += "---------- AFTER (final state after all passes applied) ----------\n";
      out += "Note: 'summary' kickoffs are async — bodies swap in later. AFTER here shows\n";
      out += "only SYNC effects (drop / pin / unpin). Re-issue /classify to verify summary swaps.\n\n";
      out += p.after_rendered;
      out += "\n";
    }
  }
  return out;
}

// A briefer error does not rule out this dump: the header then shows the error in place of the
// byte count, and the response section repeats it instead of the raw text.
std::string CompactSuccessDumpText(Clock::time_point now, const CompactDumpInput& in) {
  std::string out;
  auto w = std::back_inserter(out);
  fmt::format_to(w, "=== /compact run @ {} ===\n", HeaderTime(now));
  fmt::format_to(w, "session_id      = {}\n", in.session_id);
  fmt::format_to(w, "duration        = {}ms\n", in.duration.count());
  fmt::format_to(w, "recent_relaxed  = {} (death-loop guard)\n", in.relaxed);
  // The differences are before minus after, so shrinking is positive: 40 messages cut to 12 show a
  // Δ of 28.
  fmt::format_to(w, "messages        = {} → {} (Δ {})\n", in.messages_before, in.messages_after,
                 in.messages_before - in.messages_after);
  fmt::format_to(w, "bytes           = {} → {} (Δ {})\n", in.bytes_before, in.bytes_after,
                 in.bytes_before - in.bytes_after);
  fmt::format_to(w, "turns_dropped   = {}\n", in.dropped);
  fmt::format_to(w, "turns_summed    = {}\n", in.summarized);
  fmt::format_to(w, "turns_kept      = {}\n", in.kept);
  fmt::format_to(w, "turns_refused   = {} (current/recent-guard refusals)\n", in.refused);
  if (!in.briefer_error.empty()) {
    fmt::format_to(w, "briefer_error   = {}\n", in.briefer_error);
  } else {
    // Counts the response without surrounding white space, while the section below prints it
    // untrimmed, so the two sizes can differ.
    fmt::format_to(w, "briefer_bytes   = {}\n", textutil::TrimSpace(in.briefer_raw).size());
  }
  out += "\n" + Banner("TURN TABLE (compactor input)") + in.turn_table;
  out += "\n" + Banner("COMPACTOR RAW RESPONSE") + in.compactor_raw + "\n\n";
  out += Banner("BRIEFER RAW RESPONSE");
  out += in.briefer_error.empty() ? in.briefer_raw : "(briefer failed: " + in.briefer_error + ")";
  out += "\n\n";
  out += Banner("BEFORE (snapshot at /compact entry)") + in.before_rendered;
  out += "\n" + Banner("AFTER (post-apply)") + in.after_rendered;
  return out;
}

// Takes the same input as the success dump but reads only the session, duration, turn table, raw
// responses and errors. The section headings are written even when a response is empty, which
// shows how far the run got.
std::string CompactFailureDumpText(Clock::time_point now, const CompactDumpInput& in) {
  std::string out;
  auto w = std::back_inserter(out);
  fmt::format_to(w, "=== /compact FAILED @ {} ===\n", HeaderTime(now));
  fmt::format_to(w, "session_id      = {}\n", in.session_id);
  fmt::format_to(w, "duration        = {}ms\n", in.duration.count());
  if (!in.compactor_error.empty()) fmt::format_to(w, "compactor_error = {}\n", in.compactor_error);
  if (!in.briefer_error.empty()) fmt::format_to(w, "briefer_error   = {}\n", in.briefer_error);
  out += "\n" + Banner("TURN TABLE (compactor input)") + in.turn_table;
  out += "\n" + Banner("COMPACTOR RAW RESPONSE") + in.compactor_raw;
  out += "\n" + Banner("BRIEFER RAW RESPONSE") + in.briefer_raw + "\n";
  return out;
}

}  // namespace pelmo::compact
