/*
 * Answers a request about stored tool results by listing them, returning a range of lines,
 * searching one or passing one to a small model. Execute decodes the arguments, finds the store
 * through ColdStoreOf, checks what the chosen mode needs and hands the fetched entry to that
 * mode's helper; an id that is not there goes to NotFound. The line-based modes share SplitLines,
 * whose views point into the entry's text, so the entry must outlive them. Failures come back as
 * error Results that the model can read and act on.
 */
#include "pkg/tools/builtin/view_detail.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pelmo_tools_builtin_resources.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/coerce.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {

namespace {

using textutil::HumanBytes;
using textutil::Quote;

// Absent fields keep these defaults, so an explicit 0 or empty string counts as not given. That is
// why context 0 becomes 2 and only a negative one asks for no context.
struct Args {
  std::string id, mode, intent, pattern;
  int64_t offset = 0, limit = 0, context = 0, max_matches = 0;
};

// A body's lines: split at every line feed; a trailing line feed gives a
// last, empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into text, which must outlive them. The result is never empty: an empty text
  // gives one empty line.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Left-justified in width characters (counted as code points).
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Counting code points keeps the columns level for multi-byte text. A longer text is left whole,
  // and the test below keeps width - n from wrapping around.
  const size_t n = textutil::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Time of day in the machine's local zone, without a date. localtime_r fills our own struct, so
// concurrent calls share no buffer.
std::string ClockTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Sorts its own copy, so the caller's order is untouched; entries with equal times keep the order
// in which they came.
std::vector<ColdEntry> OldestFirst(std::vector<ColdEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ColdEntry& a, const ColdEntry& b) { return a.stored_at < b.stored_at; });
  return entries;
}

// Lists the ids that do exist with tool and size, so that the next call can name a real one, for
// example t1.tool1(bash,17 B), t2.tool1(grep,0 B).
Result NotFound(const ColdStore& store, const std::string& id) {
  const auto entries = OldestFirst(store.All());
  if (entries.empty()) {
    return ErrorResult(fmt::format("no cold-stored entry for id {} — the cold store is currently empty", Quote(id)));
  }
  std::string list;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("{}({},{})", entries[i].id, entries[i].tool_name, HumanBytes(entries[i].bytes));
  }
  return ErrorResult(fmt::format(
      "no cold-stored entry for id {}. Don't extrapolate ID numbers — only these {} IDs exist right now: {}",
      Quote(id), entries.size(), list));
}

Result ListMode(const ColdStore& store) {
  const auto entries = OldestFirst(store.All());
  if (entries.empty()) return TextResult("cold store is empty — no tool results have been stored");
  std::string out = fmt::format("cold store: {} entries\n\n", entries.size());
  for (const auto& e : entries) {
    out += fmt::format("id={}  tool={}  size={}  stored={}\n", PadRight(e.id, 22), PadRight(e.tool_name, 16),
                       PadRight(HumanBytes(e.bytes), 9), ClockTime(e.stored_at));
    // The preview goes in as it stands, so only its first line is indented when it holds line
    // feeds.
    out += "  " + (e.preview.empty() ? std::string("(no preview)") : e.preview) + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return TextResult(std::move(out));
}

// Lines from `first` (0-based) whose lengths plus one add up to less than
// the page target; at least one.
int64_t PageLength(const std::vector<std::string_view>& lines, size_t first) {
  // With 100-byte lines each costs 101: 456 lines make 46056, below the target of 46080, while a
  // 457th would give 46157.
  int64_t total = 0, count = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    const int64_t next = total + static_cast<int64_t>(lines[i].size()) + 1;
    if (next >= kViewDetailPageTarget) break;
    total = next;
    ++count;
  }
  // A first line larger than the target leaves count at 0, and a suggested limit of 0 would mean
  // no limit at all.
  return std::max<int64_t>(count, 1);
}

// Line numbers are 1-based and inclusive here, hence the i - 1 at each index. An oversized range
// is refused with a limit to try instead of being cut, so a successful answer holds exactly the
// lines its header names.
Result RawMode(const ColdEntry& e, const Args& a) {
  const auto lines = SplitLines(e.full_text);
  const int64_t n = static_cast<int64_t>(lines.size());
  const int64_t first = a.offset > 0 ? a.offset : 1;
  if (first > n) {
    return ErrorResult(fmt::format("offset={} exceeds total lines {} for id {}", first, n, Quote(e.id)));
  }
  // Compared as counts, so that a huge limit cannot overflow.
  const int64_t last = a.limit <= 0 || a.limit > n - first ? n : first + a.limit - 1;
  // Counts the slice as it will be joined, without header or notes: 456 lines of 100 bytes give
  // 45600 + 455 = 46055.
  int64_t size = 0;
  for (int64_t i = first; i <= last; ++i) size += static_cast<int64_t>(lines[static_cast<size_t>(i - 1)].size());
  size += last - first;  // the line feeds between them

  if (size > kViewDetailCallCap) {
    if (a.offset != 0 || a.limit != 0) {
      return ErrorResult(fmt::format(
          "requested slice (lines {}-{}, {}) exceeds single-call cap {}; reduce limit to ~{} and call again", first,
          last, HumanBytes(size), HumanBytes(kViewDetailCallCap), PageLength(lines, static_cast<size_t>(first - 1))));
    }
    return ErrorResult(fmt::format(
        "[view_detail id={} tool={} size={} lines={}] body exceeds single-call cap ({} > {}). Paginate by line: "
        "view_detail(id={}, mode=\"raw\", offset=1, limit={}) for the first page; advance offset by the same step "
        "for subsequent pages.",
        e.id, e.tool_name, HumanBytes(e.bytes), n, HumanBytes(size), HumanBytes(kViewDetailCallCap), Quote(e.id),
        PageLength(lines, 0)));
  }

  std::string out;
  out.reserve(static_cast<size_t>(size) + 200);
  out += fmt::format("[view_detail result: id={} tool={} lines={}-{}/{} bytes={}]\n", e.id, e.tool_name, first, last,
                     n, size);
  if (last < n) {
    out += fmt::format("[hint] more remains; next page: view_detail(id={}, mode=\"raw\", offset={}, limit={})\n",
                       Quote(e.id), last + 1, last - first + 1);
  }
  for (int64_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out += lines[static_cast<size_t>(i - 1)];
  }
  // The last page of several does not get this note, as it holds only the tail.
  if (first == 1 && last == n) out += "\n[complete — full body returned above; no more retrieval needed for this id]";
  return TextResult(std::move(out));
}

// A run of lines printed together; matches holds the indexes, in rising order, that get the >
// mark.
struct Window {
  int64_t start, end;  // 0-based, inclusive
  std::vector<int64_t> matches;
};

// Works in three passes: collect the indexes of matching lines, join their context ranges into
// windows, then print windows until the cap. The pattern text serves only the messages; re does
// the matching.
Result GrepEntry(const RE2& re, const std::string& pattern, int64_t context, int64_t cap, const ColdEntry& e) {
  const auto lines = SplitLines(e.full_text);
  const int64_t n = static_cast<int64_t>(lines.size());
  std::vector<int64_t> hits;
  // The scan stops at cap hits, so the header's count is what was found up to there, not a total
  // for the body.
  for (int64_t i = 0; i < n && static_cast<int64_t>(hits.size()) < cap; ++i) {
    const std::string_view line = lines[static_cast<size_t>(i)];
    // An unanchored search within one line, so ^ and $ stand for the line's ends and no match
    // spans two lines.
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) hits.push_back(i);
  }
  if (hits.empty()) {
    return TextResult(fmt::format("[view_detail grep id={} tool={} pattern={}] no matches in {} lines ({})", e.id,
                                  e.tool_name, Quote(pattern), n, HumanBytes(e.bytes)));
  }
  std::vector<Window> windows;
  for (int64_t m : hits) {
    const int64_t start = std::max<int64_t>(0, m - context);
    const int64_t end = std::min<int64_t>(n - 1, m + context);
    // Hits rise, so only the last window can touch the new range, and the + 1 joins ranges that
    // are merely adjacent. With context 1, hits at 9 and 11 give 8-10 and 10-12, merged to 8-12;
    // hits at 9 and 13 stay apart because 12 > 11.
    if (!windows.empty() && start <= windows.back().end + 1) {
      windows.back().end = std::max(windows.back().end, end);
      windows.back().matches.push_back(m);
    } else {
      windows.push_back(Window{start, end, {m}});
    }
  }
  std::string out;
  out.reserve(8192);
  const int64_t found = static_cast<int64_t>(hits.size());
  out += fmt::format("[view_detail grep id={} tool={} pattern={} matches={}/{} lines{}]\n", e.id, e.tool_name,
                     Quote(pattern), found, n,
                     found >= cap ? " (cap reached; raise max_matches or narrow pattern for more)" : "");
  bool cut = false;
  for (size_t w = 0; w < windows.size() && !cut; ++w) {
    if (w) out += "--\n";
    const Window& win = windows[w];
    for (int64_t i = win.start; i <= win.end; ++i) {
      const bool is_match = std::find(win.matches.begin(), win.matches.end(), i) != win.matches.end();
      std::string_view text = lines[static_cast<size_t>(i)];
      // The printed numbers are 1-based, so they can be used as offsets in raw mode.
      const std::string tag = fmt::format("{}{}: ", is_match ? "> " : "  ", i + 1);
      // One very long line must not carry the answer far past the cap: it is
      // cut (on a character start) where the cap falls.
      const size_t room = static_cast<size_t>(kViewDetailCallCap) + 1 - std::min<size_t>(out.size() + tag.size(),
                                                                                        kViewDetailCallCap + 1);
      if (text.size() > room) text = text.substr(0, textutil::SafeCutPoint(text, room));
      out += tag;
      out += text;
      out += '\n';
      if (static_cast<int64_t>(out.size()) > kViewDetailCallCap) {
        out += fmt::format("[truncated at {}; tighten pattern or reduce context for the rest]\n",
                           HumanBytes(kViewDetailCallCap));
        // The break leaves only this window; cut stops the outer loop too, so nothing follows the
        // note.
        cut = true;
        break;
      }
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return TextResult(std::move(out));
}

// Sends the whole stored text and the intent to the model; only the answer is capped.
Result ProcessedMode(const kit::Context& ctx, const ColdEntry& e, const Args& a, const ExecEnv& env) {
  // The summary hook wins when both are set, with the sub-agent hook as fallback.
  const CompletionFunc& hook = env.summary_model_llm ? env.summary_model_llm : env.sub_agent_llm;
  if (!hook) return ErrorResult("processed mode unavailable: no SummaryModelLLM or SubAgentLLM hook in environment");
  const std::string user = fmt::format(
      "Stored tool result (id={}, tool={}, size={}):\n```\n{}\n```\n\nUser intent: {}\n\nProvide ONLY the requested "
      "extraction or judgment. Be brief.",
      e.id, e.tool_name, HumanBytes(e.bytes), e.full_text, a.intent);
  std::string system(textutil::TrimSpace(res::Resource("prompts/view_detail_processed.txt")));
  CompletionRequest req;
  req.system = std::move(system);
  req.user = user;
  req.max_tokens = kViewDetailProcessedTokens;
  auto answer = hook(ctx, req);
  if (!answer) return ErrorResult("processed mode failed: " + answer.error().Text());
  // Reported as an error, so that silence is not taken for a finding.
  if (answer->empty()) return ErrorResult("processed mode returned empty result");
  return TextResult(fmt::format(
      "[view_detail processed id={}]\n{}\n\n[hint] this is a small-model extraction, not the full content. If the "
      "answer isn't here, re-call view_detail with a narrower intent (one specific fact / scope). For verbatim "
      "content, switch to mode=\"raw\" with offset/limit.",
      e.id, CapRunes(*answer, kViewDetailProcessedCap)));
}

}  // namespace

// Keeps apart an environment without a getter (available is false) and a getter that yields null
// (available is true, store is null); Execute has its own message for each.
ColdStoreLookup ColdStoreOf(const ExecEnv& env) {
  ColdStoreLookup out;
  if (!env.cold_get) return out;
  out.available = true;
  out.store = env.cold_get();
  return out;
}

std::string CapRunes(std::string_view text, int64_t max) {
  if (max <= 0 || static_cast<int64_t>(text.size()) <= max) return std::string(text);
  // For "a中" and max 2, byte 2 falls inside the second character, so the cut moves back to 1 and
  // leaves "a". The note comes on top of max.
  std::string out = textutil::SafeCut(text, static_cast<size_t>(max));
  out += fmt::format("\n...\n[response truncated at {} bytes; re-call with a narrower intent for more]", max);
  return out;
}

std::string ViewDetailTool::Description() const { return ToolDescription("view_detail"); }
std::string ViewDetailTool::InputSchema() const { return ToolInputSchema("view_detail"); }

// The order of checks decides which message wins: bad arguments first, then the store, then what
// the mode requires, then the lookup of the id.
errs::Result<Result> ViewDetailTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  // Lets numbers arrive as strings: an offset of "2" is read as 2, while "abc" still ends in the
  // invalid-arguments answer.
  const std::string coerced = CoerceArgsBySchema(input, InputSchema());
  Args a;
  ArgDecoder args(coerced);
  args.Field("id", &a.id)
      .Field("mode", &a.mode)
      .Field("intent", &a.intent)
      .Field("offset", &a.offset)
      .Field("limit", &a.limit)
      .Field("pattern", &a.pattern)
      .Field("context", &a.context)
      .Field("max_matches", &a.max_matches);
  if (!args.ok()) return args.InvalidArgs();
  // A bare call lists the store, and an id alone reads that body.
  if (a.mode.empty()) a.mode = a.id.empty() ? "list" : "raw";

  const ColdStoreLookup cold = ColdStoreOf(env);
  if (!cold.available) return ErrorResult("cold store not available in this environment");
  if (!cold.store) return ErrorResult("cold store not initialized");
  // The shared pointer in cold keeps the store alive while this reference is in use.
  const ColdStore& store = *cold.store;

  if (a.mode == "list") return ListMode(store);
  if (a.mode == "raw") {
    if (a.id.empty()) return ErrorResult("id is required when mode=raw");
    auto e = store.Get(a.id);
    if (!e) return NotFound(store, a.id);
    return RawMode(*e, a);
  }
  if (a.mode == "grep") {
    if (a.id.empty()) return ErrorResult("id is required when mode=grep");
    // Trimmed only for this test; RE2 gets the pattern with its spaces.
    if (textutil::TrimSpace(a.pattern).empty()) return ErrorResult("pattern is required when mode=grep");
    auto e = store.Get(a.id);
    if (!e) return NotFound(store, a.id);
    RE2::Options opts;
    // A bad pattern is reported in the answer below, so RE2 need not log it as well.
    opts.set_log_errors(false);
    RE2 re(a.pattern, opts);
    if (!re.ok()) return ErrorResult(fmt::format("invalid regex {}: {}", Quote(a.pattern), re.error()));
    // A context wider than any body is as good as the whole body (and keeps
    // the window arithmetic from overflowing).
    const int64_t context = a.context == 0 ? 2 : std::clamp<int64_t>(a.context, 0, int64_t{1} << 40);
    const int64_t cap = a.max_matches <= 0 ? 50 : a.max_matches;
    return GrepEntry(re, a.pattern, context, cap, *e);
  }
  if (a.mode == "processed") {
    if (a.id.empty()) return ErrorResult("id is required when mode=processed");
    if (a.intent.empty()) return ErrorResult("intent is required when mode=processed");
    auto e = store.Get(a.id);
    if (!e) return NotFound(store, a.id);
    return ProcessedMode(ctx, *e, a, env);
  }
  // Mode names must match exactly, so "RAW" ends up here.
  return ErrorResult(fmt::format("unsupported mode {} (use 'list', 'raw', 'grep', or 'processed')", Quote(a.mode)));
}

std::shared_ptr<ViewDetailTool> NewViewDetailTool() { return std::make_shared<ViewDetailTool>(); }

}  // namespace pelmo::tools::builtin
