/*
 * Lets a model search earlier sessions and read one back. A search with a blank query lists the
 * saved sessions of the working directory from the session store. Any other query may first be
 * rewritten by a summary model and then goes to the session index, whose hits are enriched with
 * snapshots loaded from the store. The session ids and turn numbers it prints are the ones a view
 * accepts: the view resolves an id or unique id prefix, turns the range text into a window of
 * turns and renders messages until a byte budget is reached. The store, index and model are
 * reached through callbacks in ExecEnv, and each is tested before use because it may not be set.
 */
#include "pkg/tools/history/session_tools.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pelmo_tools_history_resources.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionproto/records.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
constexpr char kEllipsis[] = "…";

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Decodes UTF-8 into one element per character, so callers can cut and index without splitting a
// multi-byte sequence.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto r = textutil::DecodeRune(s);
    out.push_back(r.rune);
    // A decoded width of 0 still removes one byte, otherwise the loop would never end.
    s.remove_prefix(std::max<size_t>(1, r.width));
  }
  return out;
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) textutil::AppendRune(out, r);
  return out;
}

// Maps rune by rune, so the result has the same length as the input. HighlightAndClip depends on
// that when it uses positions found in the lowered text on the original.
std::u32string LowerRunes(std::u32string s) {
  for (auto& r : s) r = textutil::ToLowerRune(r);
  return s;
}

// The first n characters followed by "…" when the text has more.
std::string CutChars(std::string_view s, size_t n) {
  std::u32string r = Runes(s);
  // Text that fits is returned byte for byte. Only longer text is re-encoded, and it then holds n
  // characters plus the ellipsis.
  if (r.size() <= n) return std::string(s);
  return Utf8(std::u32string_view(r).substr(0, n)) + kEllipsis;
}

// Gives the minute in the local time zone of the process. localtime_r fills a caller-owned struct,
// so no static buffer is shared between threads.
std::string FormatMinute(TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm_local);
  return buf;
}

// Takes the first non-blank choice: the stored title in full, the first user message cut to 80
// characters, then the fallback.
std::string DisplayTitle(const std::string& title, const std::string& first, const char* fallback) {
  std::string t = Trim(title);
  if (!t.empty()) return t;
  std::string f = Trim(first);
  if (!f.empty()) return CutChars(f, 80);
  return fallback;
}

std::string BadIDMessage(std::string_view id) {
  return fmt::format("invalid session_id {} (session ids are letters, digits, '-', '_', '.' and ':')",
                     textutil::Quote(id));
}

// Fields missing from the input keep these defaults. A page or page_size of 0 is not an error: the
// listing reads them as page 1 and five entries.
struct SearchArgs {
  std::string query;
  int64_t page = 0;
  int64_t page_size = 0;
  std::string after;
  std::string before;
  bool include_tools = false;
};

// The window of saved sessions or turns the date arguments allow.
struct DateBounds {
  std::optional<TimePoint> after;   // inclusive
  std::optional<TimePoint> before;  // exclusive: midnight after the day named
};

// Text that ParseDay rejects, the empty string included, leaves that side open. With before
// "2024-03-05" the bound is 2024-03-06 00:00 UTC, so all of the 5th is still inside.
DateBounds BoundsOf(const SearchArgs& a) {
  DateBounds b;
  b.after = ParseDay(a.after);
  if (auto d = ParseDay(a.before)) b.before = *d + std::chrono::hours(24);
  return b;
}

// Serves a blank query from the store alone, so it works without a session index. Entries keep the
// order in which List returned them; nothing is sorted here, though the heading names an order.
Result RecentListing(const SearchArgs& a, ExecEnv& env) {
  if (!env.sessions_get) return ErrorResult("search_sessions: session store not configured (cannot list recent)");
  auto store = env.sessions_get();
  if (!store) return ErrorResult("search_sessions: session store unavailable");
  auto listed = store->List(env.cwd);
  if (!listed) return ErrorResult("search_sessions: list failed: " + listed.error().Text());
  const DateBounds bounds = BoundsOf(a);
  std::vector<SessionSummary> kept;
  for (auto& s : *listed) {
    if (bounds.after && s.updated_at < *bounds.after) continue;
    if (bounds.before && s.updated_at >= *bounds.before) continue;
    kept.push_back(std::move(s));
  }
  if (kept.empty()) {
    return TextResult("[search_sessions] no sessions found for cwd=" + env.cwd +
                      ".\nEither this project is brand new, or the date filter excluded everything.");
  }
  // Sizes below 1 become 5 and larger ones stop at 20.
  const int64_t size = a.page_size < 1 ? 5 : std::min<int64_t>(a.page_size, 20);
  const auto n = static_cast<int64_t>(kept.size());
  // Rounds up: 11 sessions at size 5 give (11 + 4) / 5 = 3 pages. The empty case returned above,
  // so pages is at least 1 and the clamp below has a valid range.
  const int64_t pages = (n + size - 1) / size;
  const int64_t page = std::clamp<int64_t>(a.page, 1, pages);
  std::string out = fmt::format("[search_sessions] {} sessions / page {} of {}  mode=recent (sorted by updated time desc)\n\n",
                                n, page, pages);
  // Page 3 of those 11 sessions runs from index 10 to min(11, 15), which is the single entry
  // numbered 11.
  for (int64_t i = (page - 1) * size; i < std::min(n, page * size); ++i) {
    const auto& s = kept[static_cast<size_t>(i)];
    if (i > (page - 1) * size) out += "   ---\n";
    const std::string title = DisplayTitle(s.title, s.first_user_message, "(untitled)");
    out += fmt::format("{}. [{}] session_id={}\n", i + 1, title, s.id);
    out += fmt::format("   updated: {} · messages: {} · size: {} bytes\n", FormatMinute(s.updated_at), s.message_count,
                       s.size_bytes);
    const std::string first = Trim(s.first_user_message);
    // When the title is the whole first message, repeating it is skipped. If the title was cut to
    // 80 characters the two differ, and up to 200 characters are shown here.
    if (!first.empty() && first != title) out += "   first:   " + CutChars(first, 200) + "\n";
  }
  if (page < pages) out += fmt::format("\nMore: search_sessions(query=\"\", page={})\n", page + 1);
  out +=
      "\nTo read a session's full conversation:\n"
      "  session_view(session_id=\"<id from above>\")            # narrative only\n"
      "  session_view(session_id=\"…\", turn_range=\"-20\")       # last 20 turns only\n"
      "  session_view(session_id=\"…\", include_tools=true)     # include tool calls\n";
  return TextResult(std::move(out));
}

// The no-match guidance. Its suggestions are numbered here, and those that
// need the session store ("[store] ", which a one-shot run has none of) are
// left out where it is missing, so no suggested call fails.
std::string NoMatchText(const std::string& query, const std::string& searched, bool have_store) {
  std::string t(history_res::Resource("prompts/search_sessions_nomatch.txt"));
  // Replaces the first occurrence only, and leaves the text alone when the mark is absent.
  auto fill = [&t](std::string_view mark, const std::string& with) {
    if (const size_t at = t.find(mark); at != std::string::npos) t.replace(at, mark.size(), with);
  };
  // The summary model may have rewritten the query: a word told "not found"
  // must be one that was searched.
  fill("%searched", searched == query ? "" : "（实际检索的是改写后的 " + textutil::Quote(searched) + "）");
  // This has to follow the longer mark: "%s" is also the start of "%searched", and filling it
  // first could eat those two characters and leave "earched" in the text.
  fill("%s", textutil::Quote(query));
  std::string out;
  int n = 0;
  for (size_t at = 0; at < t.size();) {
    size_t nl = t.find('\n', at);
    // A last line without a newline ends at the final byte, so the substr below takes all of it
    // and the loop then stops.
    if (nl == std::string::npos) nl = t.size() - 1;
    std::string line = t.substr(at, nl + 1 - at);
    at = nl + 1;
    if (line.rfind("- ", 0) == 0) {
      line.erase(0, 2);
      constexpr std::string_view kStore = "[store] ";
      if (line.rfind(kStore, 0) == 0) {
        // Skipped before n is raised, so the numbers stay consecutive: of three suggestions with
        // the middle one dropped, the others are 1 and 2.
        if (!have_store) continue;
        line.erase(0, kStore.size());
      }
      line = fmt::format("  {}. {}", ++n, line);
    }
    out += line;
  }
  return out;
}

}  // namespace

// Accepts 1 to 128 bytes that begin with an ASCII letter or digit. An id that passes holds no
// slash and no "..", so "a.b" is accepted while ".a" and "a..b" are not. Both tools apply this
// before an id reaches Load.
bool WellFormedSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  for (char c : id) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return id.find("..") == std::string_view::npos;
}

// Accepts exactly YYYY-MM-DD with zero padding, so "2024-3-5" fails on its length. No spaces are
// trimmed.
std::optional<TimePoint> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Offset and length of the year, month and day digits.
  const std::pair<size_t, size_t> fields[] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < fields[i].second; ++k) {
      const char c = text[fields[i].first + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Digits alone are not enough: this refuses month 13 and 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // sys_days counts in UTC, so the result is midnight UTC of that day, whatever the local zone.
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::sys_days(ymd));
}

// Splits a query into the words to mark in the results. For `"Foo" && (bar or foo)` the operators
// become spaces, the quotes are stripped and the repeat is dropped, giving foo, bar and or:
// operators spelled as words are kept as tokens.
std::vector<std::string> TokenizeForHighlight(std::string_view query) {
  std::string q = textutil::ToLower(query);
  for (std::string_view op : {"&&", "||", "(", ")", ",", ";"}) {
    for (size_t pos = 0; (pos = q.find(op, pos)) != std::string::npos;) q.replace(pos, op.size(), " ");
  }
  std::vector<std::string> out;
  for (auto& piece : textutil::Fields(q)) {
    std::string_view p = piece;
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
    // Counts characters, not bytes, so a two-character Chinese word is kept while a single
    // character is dropped as too common to mark.
    if (textutil::RuneCount(p) < 2) continue;
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.emplace_back(p);
  }
  return out;
}

// Cuts the text to a window of max_chars characters around the earliest token and wraps the
// matches in tags. Ellipses and tags come on top of max_chars. All positions count characters, and
// matching ignores case while the output keeps the original letters.
std::string HighlightAndClip(std::string_view text, const std::vector<std::string>& tokens, size_t max_chars) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return "";
  const std::u32string runes = Runes(trimmed);
  const std::u32string lower = LowerRunes(runes);
  std::vector<std::u32string> toks;
  for (const auto& t : tokens) {
    std::u32string r = LowerRunes(Runes(t));
    // An empty token must not get through: it would match everywhere, and the search loop below
    // would never advance past it.
    if (!r.empty()) toks.push_back(std::move(r));
  }
  size_t earliest = std::u32string::npos;
  // find gives npos, the largest size_t, for a token that is absent, so min passes over it;
  // earliest stays npos when none is found.
  for (const auto& t : toks) earliest = std::min(earliest, lower.find(t));

  size_t start = 0, end = runes.size();
  if (runes.size() > max_chars) {
    // Leaves 40 characters of context before the match. In 1000 characters with a limit of 300, a
    // match at 500 gives the window 460 to 760.
    if (earliest != std::u32string::npos && earliest > 40) start = earliest - 40;
    // Near the end the window slides back to stay full: a match at 900 would start at 860, but 860
    // + 300 exceeds 1000, so it starts at 700. This cannot underflow, as the text is longer than
    // max_chars here.
    if (start + max_chars > runes.size()) start = runes.size() - max_chars;
    end = start + max_chars;
  }
  const std::u32string_view window = std::u32string_view(runes).substr(start, end - start);
  const std::u32string_view lwindow = std::u32string_view(lower).substr(start, end - start);

  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& t : toks) {
    // Searches only inside the window, so a match cut by its edge is left unmarked.
    for (size_t pos = lwindow.find(t); pos != std::u32string_view::npos; pos = lwindow.find(t, pos + t.size())) {
      spans.emplace_back(pos, pos + t.size());
    }
  }
  // Sorting by start lets the merge compare each span with the last merged one only.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& s : spans) {
    // Touching spans are joined as well as overlapping ones, so tags never nest. Tokens "ab" and
    // "bc" in "abc" give 0-2 and 1-3, which become one match over "abc".
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  std::string out = start > 0 ? kEllipsis : "";
  size_t at = 0;
  for (const auto& [b, e] : merged) {
    out += Utf8(window.substr(at, b - at)) + "<match>" + Utf8(window.substr(b, e - b)) + "</match>";
    at = e;
  }
  out += Utf8(window.substr(at));
  if (end < runes.size()) out += kEllipsis;
  return out;
}

// Summarises the tool calls of one turn on a single line. turn_idx counts user messages from 0,
// and a turn runs up to the next user message. A null snapshot, a negative index, an absent turn
// or a turn without tool calls gives an empty string.
std::string CollectToolsForTurn(const SessionSnapshot* snap, int64_t turn_idx) {
  if (!snap || turn_idx < 0) return "";
  const auto& msgs = snap->messages;
  size_t i = 0;
  int64_t seen = -1;
  for (; i < msgs.size(); ++i) {
    // seen is raised only for user messages, because the role test comes first. Starting at -1
    // makes the first one turn 0.
    if (msgs[i].role == llm::kRoleUser && ++seen == turn_idx) break;
  }
  if (i >= msgs.size()) return "";
  std::vector<std::string> entries;
  int64_t total = 0;
  for (size_t k = i; k < msgs.size(); ++k) {
    if (k > i && msgs[k].role == llm::kRoleUser) break;
    for (const auto& b : msgs[k].content) {
      if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
      ++total;
      // Counting goes on after the eighth entry, but no further inputs are copied or formatted.
      if (entries.size() >= 8) continue;
      std::string input = Trim(b.tool_use->input);
      std::replace(input.begin(), input.end(), '\n', ' ');
      const std::string name = b.tool_use->name.empty() ? "?" : b.tool_use->name;
      entries.push_back(name + "(" + CutChars(input, 60) + ")");
    }
  }
  if (entries.empty()) return "";
  if (entries.size() == 8) entries.push_back(fmt::format("+ {} more", total - 8));
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : " · ") + e;
  return out;
}

std::string SearchSessionsTool::Description() const { return ToolDescription(history_res::Resource, "search_sessions"); }
std::string SearchSessionsTool::InputSchema() const { return ToolInputSchema(history_res::Resource, "search_sessions"); }

errs::Result<Result> SearchSessionsTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  SearchArgs a;
  ArgDecoder args(input);
  args.Field("query", &a.query)
      .Field("page", &a.page)
      .Field("page_size", &a.page_size)
      .Field("after", &a.after)
      .Field("before", &a.before)
      .Field("include_tools", &a.include_tools);
  if (!args.ok()) return args.InvalidArgs();
  // A blank query leaves before the index is asked for, so browsing recent sessions does not need
  // one.
  if (textutil::TrimSpace(a.query).empty()) return RecentListing(a, env);

  if (!env.session_index_get) return ErrorResult("search_sessions: session index not configured");
  auto client = env.session_index_get();
  if (!client) return ErrorResult("search_sessions: session index unavailable");

  std::string query = a.query;
  // The rewrite is optional and has its own time limit. If the model call fails or answers with
  // blank text, the caller's query is searched unchanged.
  if (env.summary_model_llm) {
    auto [ectx, cancel] = kit::WithTimeout(ctx, kQueryExpandLimit);
    CompletionRequest req;
    req.system = std::string(history_res::Resource("prompts/search_sessions_expand.txt"));
    req.user = "查询：" + a.query;
    req.max_tokens = kQueryExpandMaxTokens;
    auto expanded = env.summary_model_llm(ectx, req);
    cancel();
    if (expanded) {
      std::string e = Trim(*expanded);
      if (!e.empty()) query = std::move(e);
    }
  }

  sessionproto::SearchQuery sq;
  sq.text = query;
  sq.page = a.page;
  sq.page_size = a.page_size;
  const DateBounds bounds = BoundsOf(a);
  if (bounds.after) sq.after = sessionproto::Timestamp::FromTimePoint(*bounds.after);
  if (bounds.before) sq.before = sessionproto::Timestamp::FromTimePoint(*bounds.before);
  auto [sctx, scancel] = kit::WithTimeout(ctx, kSearchSessionsLimit);
  auto found = client->Search(sctx, sq);
  scancel();
  if (!found) return ErrorResult("search_sessions: " + found.error().Text());
  // Passes both wordings, so the guidance can say what was really searched, and whether a store
  // getter is set, which decides the suggestions offered.
  if (found->total == 0) return TextResult(NoMatchText(a.query, query, static_cast<bool>(env.sessions_get)));

  const std::vector<sessionproto::SearchHit> hits = found->hits.value_or(std::vector<sessionproto::SearchHit>{});
  // One snapshot per session, keyed by id, so several hits in the same session share it.
  std::map<std::string, SessionSnapshot> snaps;
  if (env.sessions_get) {
    if (auto store = env.sessions_get()) {
      for (const auto& h : hits) {
        // An id the daemon holds is still outside input to the store.
        if (snaps.count(h.session_id) > 0 || !WellFormedSessionID(h.session_id)) continue;
        // A failed load is not an error for the search. The hit is still listed, but as an
        // untitled session and without its tools line.
        if (auto snap = store->Load(env.cwd, h.session_id)) snaps.emplace(h.session_id, std::move(*snap));
      }
    }
  }
  // Built from the query actually searched, so a rewritten query marks its own words and not the
  // caller's.
  const std::vector<std::string> tokens = TokenizeForHighlight(query);
  // Used only to number the hits; the raw page_size went to the index. The numbers are right only
  // while this default and cap agree with the size the index applies.
  const int64_t applied = a.page_size <= 0 ? 5 : std::min<int64_t>(a.page_size, 50);
  // The query as sent, and what was searched when the summary model
  // rewrote it, so the model knows which words the hits answer.
  const std::string searched = query == a.query ? "" : "  searched=" + textutil::Quote(query);
  std::string out = fmt::format("[search_sessions] {} hits / page {} of {}  query={}{}  scope={}\n\n", found->total,
                                found->page, found->pages, textutil::Quote(a.query), searched,
                                "user_q + reply (tool bodies not indexed)");
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (i > 0) out += "   ---\n";
    auto it = snaps.find(h.session_id);
    const SessionSnapshot* snap = it == snaps.end() ? nullptr : &it->second;
    const std::string title =
        snap ? DisplayTitle(snap->title, snap->first_user_message, "(untitled session)") : "(untitled session)";
    // Page 3 at size 10 starts at (3 - 1) * 10 + 0 + 1 = 21. turn_idx counts from 0, and adding 1
    // gives the t number that session_view takes in turn_range.
    out += fmt::format("{}. [{}] turn t{} · score={:.2f} · session_id={}\n",
                       (std::max<int64_t>(found->page, 1) - 1) * applied + static_cast<int64_t>(i) + 1, title,
                       h.turn_idx + 1, h.score, h.session_id);
    out += "   user: " + HighlightAndClip(h.user_text, tokens, 300) + "\n";
    if (!h.reply_snip.empty()) out += "   reply: " + HighlightAndClip(h.reply_snip, tokens, 400) + "\n";
    if (a.include_tools) {
      const std::string line = CollectToolsForTurn(snap, h.turn_idx);
      if (!line.empty()) out += "   tools(turn): " + line + "\n";
    }
    if (!h.keywords.empty()) {
      std::string kw;
      for (const auto& k : h.keywords) kw += (kw.empty() ? "" : ", ") + k;
      out += "   keywords: " + kw + "\n";
    }
  }
  if (found->pages > 1 && found->page < found->pages) {
    out += fmt::format("\nMore: search_sessions(query={}, page={})\n", textutil::Quote(a.query), found->page + 1);
  }
  out +=
      "\nTo read the full conversation of any hit:\n"
      "  session_view(session_id=\"<id from above>\")            # default: skip tool calls\n"
      "  session_view(session_id=\"…\", turn_range=\"t10-t15\") # focus on a window\n"
      "  session_view(session_id=\"…\", include_tools=true)     # include tool_use / tool_result bodies\n";
  return TextResult(std::move(out));
}

// ---- session_view ----

namespace {

// One bound: optional leading lower-case "t", then a signed decimal number.
std::optional<int64_t> ReadBound(std::string_view piece) {
  std::string_view p = textutil::TrimSpace(piece);
  if (!p.empty() && p.front() == 't') p.remove_prefix(1);
  bool neg = false;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    neg = p.front() == '-';
    p.remove_prefix(1);
  }
  // Eighteen digits at most always fit in an int64_t, so the sum below cannot overflow.
  if (p.empty() || p.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Unlike ReadBound this takes neither a sign nor a "t", and zero is refused.
std::optional<int64_t> ReadPositiveCount(std::string_view s) {
  s = textutil::TrimSpace(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// The last k of n turns, counted from 1: k 20 of 35 gives 16 to 35, and k 50 of 35 is held at 1 to
// 35.
TurnWindow LastN(int64_t k, int64_t n) { return {std::max<int64_t>(1, n - k + 1), n}; }

}  // namespace

// Reads "last N", "-N", a single turn such as "t12", or a span such as "t10-t15". Blank text gives
// a default TurnWindow. turns matters only to the forms counted from the end: explicit bounds are
// not checked against it, so a span past the last turn parses and simply selects no messages.
errs::Result<TurnWindow> ParseTurnRange(std::string_view text, int64_t turns) {
  const std::string t = Trim(text);
  auto fail = [](std::string msg) { return errs::Fail(errs::Error::Plain(std::move(msg))); };
  if (t.empty()) return TurnWindow{};
  const std::string lower = textutil::ToLower(t);
  // The lowered copy only recognises the word in any case; the number is read from the original
  // text after its five bytes.
  if (lower.size() >= 5 && lower.rfind("last ", 0) == 0) {
    auto k = ReadPositiveCount(std::string_view(t).substr(5));
    if (!k) return fail("invalid 'last N' form: " + textutil::Quote(t));
    return LastN(*k, turns);
  }
  // Must come before the split on a dash, which would turn "-20" into an empty start and "20" and
  // reject it.
  if (t.front() == '-') {
    auto k = ReadPositiveCount(std::string_view(t).substr(1));
    if (!k) return fail("invalid negative turn_range " + textutil::Quote(t) + " (use -N where N is a positive integer)");
    return LastN(*k, turns);
  }
  // Splits at the first dash. ReadBound trims each side, so "3 - 7" works, and "3--7" reads its
  // end as -7 and is refused as non-positive.
  const size_t dash = t.find('-');
  if (dash == std::string::npos) {
    auto b = ReadBound(t);
    if (!b) return fail("invalid turn_range: " + textutil::Quote(t));
    if (*b <= 0) return fail("turn_range must be positive: " + textutil::Quote(t));
    return TurnWindow{*b, *b};
  }
  const std::string left = t.substr(0, dash), right = t.substr(dash + 1);
  auto a = ReadBound(left);
  if (!a) return fail("invalid turn_range start: " + textutil::Quote(left));
  auto b = ReadBound(right);
  if (!b) return fail("invalid turn_range end: " + textutil::Quote(right));
  if (*a <= 0 || *b <= 0 || *b < *a) return fail("turn_range out of order or non-positive: " + textutil::Quote(t));
  return TurnWindow{*a, *b};
}

// Puts the prefix before each line, blank ones included, and drops trailing newlines, so callers
// add their own. Text of nothing but newlines gives an empty string with no prefix.
std::string IndentBlock(std::string_view text, std::string_view prefix) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return "";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    out += std::string(prefix) + std::string(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    out += "\n";
    pos = nl + 1;
  }
  return out;
}

// A max_chars of 0 means no limit. The clip note is added beyond the limit and reports the length
// of the trimmed text.
std::string ClipToolBody(std::string_view text, size_t max_chars) {
  const std::string t = Trim(text);
  const size_t n = textutil::RuneCount(t);
  if (max_chars == 0 || n <= max_chars) return t;
  return Utf8(std::u32string_view(Runes(t)).substr(0, max_chars)) + fmt::format("\n…[clipped, original was {} runes]", n);
}

namespace {

// Renders one message under a header holding its position from 0 and its turn. The header appears
// even if no block is shown, so hidden tool calls still leave a trace. Thinking is shown whatever
// include_tools says.
std::string RenderMessage(size_t index, int64_t turn, const llm::Message& m, bool include_tools) {
  std::string out = fmt::format("[#{} t{} role={}]\n", index, turn, m.role);
  for (const auto& b : m.content) {
    if (b.type == llm::kBlockText) {
      const std::string t = Trim(b.text);
      if (!t.empty()) out += IndentBlock(t, "  ") + "\n";
    } else if (b.type == llm::kBlockThinking) {
      const std::string t = Trim(b.thinking);
      if (!t.empty()) out += "  [thinking]\n" + IndentBlock(t, "    ") + "\n";
    } else if (b.type == llm::kBlockToolUse && include_tools && b.tool_use) {
      out += "  [tool_use " + b.tool_use->name + "]\n" + IndentBlock(ClipToolBody(b.tool_use->input, 400), "    ") + "\n";
    } else if (b.type == llm::kBlockToolResult && include_tools && b.tool_result) {
      out += b.tool_result->is_error ? "  [tool_result is_error]\n" : "  [tool_result]\n";
      std::string body;
      for (const auto& c : b.tool_result->content) {
        // Only the text parts of a tool result are joined; parts of other types are left out.
        if (c.type == llm::kBlockText && !c.text.empty()) body += (body.empty() ? "" : "\n") + c.text;
      }
      out += IndentBlock(ClipToolBody(body, 400), "    ") + "\n";
    }
  }
  return out + "\n";
}

}  // namespace

std::string SessionViewTool::Description() const { return ToolDescription(history_res::Resource, "session_view"); }
std::string SessionViewTool::InputSchema() const { return ToolInputSchema(history_res::Resource, "session_view"); }

errs::Result<Result> SessionViewTool::Execute(const kit::Context&, std::string_view input, ExecEnv& env) {
  std::string id, range;
  bool include_tools = false;
  int64_t max_bytes = 0;
  ArgDecoder args(input);
  args.Field("session_id", &id).Field("turn_range", &range).Field("include_tools", &include_tools).Field("max_bytes", &max_bytes);
  if (!args.ok()) return args.InvalidArgs();
  const std::string want = Trim(id);
  if (want.empty()) return ErrorResult("session_id required (get one from search_sessions)");
  if (!WellFormedSessionID(want)) return ErrorResult("session_view: " + BadIDMessage(want));
  if (!env.sessions_get) return ErrorResult("session_view: session store not configured");
  auto store = env.sessions_get();
  if (!store) return ErrorResult("session_view: session store unavailable");

  // An exact id wins; otherwise a unique prefix of a listed session.
  std::string full;
  // This load only tests whether the exact id can be opened. Any failure falls through to the
  // prefix search, and the load further down fetches the snapshot for both paths.
  if (store->Load(env.cwd, want)) {
    full = want;
  } else {
    auto listed = store->List(env.cwd);
    if (!listed) return ErrorResult("session_view: list sessions: " + listed.error().Text());
    std::vector<std::string> matches;
    for (const auto& s : *listed) {
      // Matches from the start of the id, among the sessions listed for the current working
      // directory.
      if (s.id.rfind(want, 0) == 0) matches.push_back(s.id);
    }
    if (matches.empty()) {
      return ErrorResult(fmt::format("session_view: no session matches prefix {} (use search_sessions to find the right id)",
                                     textutil::Quote(want)));
    }
    if (matches.size() > 1) {
      std::string all;
      for (const auto& m : matches) all += (all.empty() ? "" : ", ") + m;
      return ErrorResult(fmt::format("session_view: prefix {} matches {} sessions; use more characters: {}",
                                     textutil::Quote(want), matches.size(), all));
    }
    full = matches[0];
  }
  auto snap = store->Load(env.cwd, full);
  if (!snap) return ErrorResult("session_view: load failed: " + snap.error().Text());

  int64_t turns = 0;
  // Adds 1 per user message, the same turn counting as in the render loop, so "-1" resolves to the
  // turn numbered last there.
  for (const auto& m : snap->messages) turns += m.role == llm::kRoleUser;
  auto window = ParseTurnRange(range, turns);
  if (!window) return ErrorResult("session_view: " + window.error().Text());
  const auto [start, end] = *window;

  std::string title = Trim(snap->title);
  if (title.empty()) title = Trim(snap->first_user_message);
  if (title.empty()) title = "(untitled)";
  std::string out = "[session_view] session_id=" + snap->id + "\n";
  out += "  title:    " + title + "\n";
  out += "  created:  " + FormatMinute(snap->created_at) + "\n";
  out += "  updated:  " + FormatMinute(snap->updated_at) + "\n";
  out += fmt::format("  messages: {}\n", snap->messages.size());
  if (start > 0 || end > 0) out += fmt::format("  range:    t{}-t{}\n", start, end);
  out += include_tools ? "  scope:    full (text + thinking + tool_use + tool_result)\n"
                       : "  scope:    narrative only (text + thinking; tool calls hidden)\n";
  out += "\n";

  // The budget is in bytes and covers the header already in out, not just the messages.
  const auto budget = static_cast<size_t>(max_bytes > 0 ? max_bytes : kSessionViewDefaultBytes);
  bool truncated = false;
  int64_t turn = 0;
  for (size_t i = 0; i < snap->messages.size(); ++i) {
    const auto& m = snap->messages[i];
    if (m.role == llm::kRoleUser) ++turn;
    // Messages before the first user message belong to turn 0, so they appear without a range and
    // are skipped once a start is given.
    if (start > 0 && turn < start) continue;
    // turn never decreases, so nothing after this point can fall inside the window.
    if (end > 0 && turn > end) break;
    std::string rendered = RenderMessage(i, turn, m, include_tools);
    // Messages are shown whole or not at all. With a budget of 1000, 900 bytes written and 150
    // more to come, rendering stops here, and later shorter messages are not tried. The notice
    // itself is added beyond the budget.
    if (out.size() + rendered.size() > budget) {
      out += "\n[...session_view truncated at max_bytes; pass turn_range= to narrow, or max_bytes= to widen]\n";
      truncated = true;
      break;
    }
    out += rendered;
  }
  // Printed only when no range was set and nothing was cut, so the reader can take it as proof of
  // having seen the whole session.
  if (!truncated && start == 0 && end == 0) out += "\n[end of session]\n";
  Result r = TextResult(std::move(out));
  r.truncated = truncated;
  return r;
}

}  // namespace pelmo::tools::builtin
