// The dashboard page: one self-contained document per request, every text
// from an agent or a task escaped, so markup in a goal, a command or an
// output snippet shows literally.
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "pkg/dashboard/internal.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/utf8.h"
#include "pelmo_dashboard_resources.h"

namespace pelmo::dashboard::internal {
namespace {

// The first n code points of s, and whether s had more.
std::pair<std::string_view, bool> CutChars(std::string_view s, size_t n) {
  // i advances by whole code points and count says how many it has passed, so in well-formed UTF-8
  // a cut at i falls on a lead byte and splits no character.
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Tested before the next code point is read, so a cut is reported only when something follows
    // the first n: with n 12, 12 characters come back whole, while 13 give the first 12 and true.
    // Here i is still below s.size(), which keeps substr in range.
    if (count == n) return {s.substr(0, i), true};
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4, so 0xe4 (shifted right by 4 it is 0xe) takes three bytes. Another byte, such
    // as a stray continuation byte, counts as one character, so the loop still moves on.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // May step past the end when the last sequence is broken off; the loop then stops and s is
    // returned whole.
    i += len;
    ++count;
  }
  return {s, false};
}

// Returns fixed class names only, so the caller can put the result into an attribute unescaped. A
// state other than the three named ones gets the neutral pill.
std::string StatePillClass(std::string_view state) {
  // The agent core's names are upper case; both spellings colour the pill.
  const std::string s = textutil::ToLower(state);
  if (s == "running" || s == "tool") return "pill good";
  if (s == "error") return "pill bad";
  return "pill";
}

}  // namespace

// Works byte by byte, which suits UTF-8: the bytes of a multibyte character are 0x80 or above and
// cannot equal one of the five. A second pass would escape the ampersands of the first, so a text
// must go through exactly once.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  // Room for some replacements up front; the string still grows when a text needs more.
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// 12345 / 1000 is 12.345 and prints 12.3k. There is no larger unit, so a million prints 1000.0k,
// and a negative number takes the first branch and prints as it is.
std::string Tk(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
}

// Units are powers of 1024, so 1536 prints 1.5 KB. A negative count falls into the byte branch: -5
// prints -5 B.
std::string HumanBytes(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

// The guard keeps a window of zero or less out of the division. The share is not capped: 1200 of
// 1000 gives 120.0%.
std::string Pct(int64_t n, int64_t window) {
  if (window <= 0) return "\u2014";
  return fmt::format("{:.1f}%", static_cast<double>(n) * 100.0 / static_cast<double>(window));
}

// Returns finished HTML, so callers append it without another EscapeHTML. The cut is made on the
// raw text, since cutting after the escape could split an entity. A shortened text keeps its full
// form in the title attribute, which an escaped quote cannot end early.
std::string TruncTitle(std::string_view s, size_t max_chars) {
  auto [head, cut] = CutChars(s, max_chars);
  if (!cut) return EscapeHTML(s);
  return fmt::format("<span class=\"trunc\" title=\"{}\">{}</span>", EscapeHTML(s),
                     EscapeHTML(std::string(head) + "\u2026"));
}

// Works as TruncTitle does, but the code element is there whether or not the text was cut, so a
// caller needs no wrapper of its own.
std::string TruncCode(std::string_view s, size_t max_chars) {
  auto [head, cut] = CutChars(s, max_chars);
  if (!cut) return "<code>" + EscapeHTML(s) + "</code>";
  return fmt::format("<code class=\"trunc\" title=\"{}\">{}</code>", EscapeHTML(s),
                     EscapeHTML(std::string(head) + "\u2026"));
}

// The clock's epoch stands for an unset time. Other times are shown in the process's local time
// zone.
std::string FormatLocal(TimePoint t) {
  if (t == TimePoint{}) return "-";
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills the tm given here, where localtime would share one static buffer between
  // threads.
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Rounds to whole seconds before choosing a unit, so 59.6 s becomes 60 and prints 1m0s, not 60s.
// From an hour on the seconds are dropped: 3725 s prints 1h2m. There is no day unit, so 90000 s
// prints 25h0m.
std::string FormatUptime(std::chrono::nanoseconds d) {
  const int64_t secs = static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs >= 3600) return fmt::format("{}h{}m", secs / 3600, (secs % 3600) / 60);
  return fmt::format("{}m{}s", secs / 60, secs % 60);
}

// The result is still raw text; RenderAgent escapes it when it builds the pills.
std::string OrDash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

// A shortened id is 12 code points plus the ellipsis, and is plain text that still has to be
// escaped.
std::string Short(std::string_view id) {
  auto [head, cut] = CutChars(id, 12);
  return cut ? std::string(head) + "\u2026" : std::string(id);
}

namespace {

// Appends one agent's panel to b. now comes from the caller, so the panels of one page measure
// their uptime against the same moment.
void RenderAgent(std::string& b, const AgentSnapshot& a, TimePoint now) {
  b += "<section class=\"panel\">\n";
  b += "<h1>" + EscapeHTML(a.label.empty() ? "(unlabeled)" : a.label) + "</h1>\n<div class=\"sub\">";
  b += "<span class=\"pill\">" + EscapeHTML(OrDash(a.mode)) + "</span> ";
  b += "<span class=\"pill\">" + EscapeHTML(OrDash(a.model)) + "</span> ";
  // From here on a pill is left out when its value is unset, whereas mode and model above keep
  // their place with a dash.
  if (!a.state.empty()) b += "<span class=\"" + StatePillClass(a.state) + "\">state=" + EscapeHTML(a.state) + "</span> ";
  if (!a.effort.empty()) b += "<span class=\"pill\">effort=" + EscapeHTML(a.effort) + "</span> ";
  if (!a.session_id.empty()) b += "<span class=\"pill\">id=<code>" + EscapeHTML(Short(a.session_id)) + "</code></span> ";
  if (a.created_at != TimePoint{}) b += "<span class=\"pill\">up " + FormatUptime(now - a.created_at) + "</span>";
  b += "</div>\n";

  // tools_tokens is treated as the total for the tools, MCP included, so mcp_tools_tokens is not
  // added here; that would count it twice.
  const int64_t used = a.system_prompt_tokens + a.tools_tokens + a.messages_tokens;
  const int64_t window = a.context_window;
  // Clamped when the layers exceed the window: 1200 used of 1000 shows 0 free, not -200.
  const int64_t free_tokens = std::max<int64_t>(0, window - used);
  // Integer division drops the fraction, so 999 of 1000 gives 99. A window of 0 gives 0 instead of
  // a division by zero, and the value may pass 100.
  const int64_t percent = window > 0 ? used * 100 / window : 0;
  b += "<h2>Context layers</h2>\n";
  b += fmt::format("<div>tokens {} / {} ({}%)</div>\n", Tk(used), Tk(window), percent);
  b += fmt::format("<div class=\"bar\"><div style=\"width:{}%\"></div></div>\n", percent);
  // Decides both the token row and the auxiliary row, so the two appear or vanish together. A
  // server count alone is enough, even with no tools.
  const bool mcp = a.mcp_servers > 0 || a.mcp_tools > 0;
  // name goes in unescaped, so pass only literals here.
  auto row = [&](std::string_view name, int64_t n) {
    b += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n", name, Tk(n),
                     Pct(n, window));
  };
  b += "<table>\n<tr><th>Layer</th><th>Tokens</th><th>%</th></tr>\n";
  row("System prompt", a.system_prompt_tokens);
  // The MCP share has its own row and is taken out here. The two counts may disagree, hence the
  // clamp: 100 in all less 300 for MCP shows 0.
  row("System tools", std::max<int64_t>(0, a.tools_tokens - a.mcp_tools_tokens));
  if (mcp) row("MCP tools", a.mcp_tools_tokens);
  row("Messages (compressed)", a.messages_tokens);
  row("Free", free_tokens);
  b += "</table>\n";

  b += "<div class=\"grid\">\n<div>\n<h2>Memory</h2>\n<table>\n<tr><th>Layer</th><th>Total</th><th>Fresh</th></tr>\n";
  b += fmt::format("<tr><td>user</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n", a.user_memory_count,
                   a.user_memory_fresh);
  b += fmt::format("<tr><td>project</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
                   a.project_memory_count, a.project_memory_fresh);
  b += "</table>\n</div>\n<div>\n<h2>Auxiliary</h2>\n<table>\n";
  // The three texts go in unescaped; the calls below pass only literals and formatted numbers.
  auto aux = [&](std::string_view name, const std::string& v1, const std::string& v2) {
    b += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n", name, v1, v2);
  };
  aux("Cold store", fmt::format("{} entries", a.cold_entries), HumanBytes(a.cold_bytes));
  aux("Skills (always-on / activated)", fmt::format("{} / {}", a.skills_always_on, a.skills_activated),
      "~" + Tk(a.skills_tokens));
  aux("Skills (catalog)", std::to_string(a.skills_catalog), "\u2014");
  if (mcp) aux("MCP (servers / tools)", fmt::format("{} / {}", a.mcp_servers, a.mcp_tools), "~" + Tk(a.mcp_tools_tokens));
  aux("Messages (u / a / t)", fmt::format("{} / {} / {}", a.user_messages, a.assistant_msgs, a.tool_messages),
      fmt::format("{} bytes", a.total_bytes));
  b += "</table>\n</div>\n</div>\n";

  b += fmt::format("<h2>Background tasks ({})</h2>\n", a.bg_tasks.size());
  if (a.bg_tasks.empty()) {
    b += "<p class=\"empty\">No background tasks registered.</p>\n";
  } else {
    b += "<table class=\"wide\">\n<tr><th>ID</th><th>Status</th><th>Disposition</th><th>Started</th><th>Command</th></tr>\n";
    for (const auto& t : a.bg_tasks) {
      // Compares the exact lower-case spelling, unlike StatePillClass. cls is one of three
      // literals and needs no escaping.
      const char* cls = t.status == "failed" ? "pill bad" : t.status == "running" ? "pill good" : "pill";
      // TruncCode and TruncTitle return escaped HTML and are appended as they are; the raw fields
      // beside them go through EscapeHTML.
      b += "<tr><td>" + TruncCode(t.id, 12) + "</td><td><span class=\"" + cls + "\">" + EscapeHTML(t.status) +
           "</span></td><td>" + (t.disposition.empty() ? std::string("-") : EscapeHTML(t.disposition)) + "</td><td>" +
           EscapeHTML(FormatLocal(t.started_at)) + "</td><td><code>" + TruncTitle(t.command, 80) + "</code></td></tr>\n";
      // The snippet gets a row of its own below the task; its colspan has to match the five
      // columns of the header.
      if (!t.snippet.empty()) {
        b += "<tr><td colspan=\"5\"><div class=\"sub\">last: " + TruncTitle(t.snippet, 200) + "</div></td></tr>\n";
      }
    }
    b += "</table>\n";
  }
  b += "</section>\n";
}

// Appends the scheduler's panel: one row for each task, with at most one note row under it.
void RenderScheduledHooks(std::string& b, const std::vector<scheduler::Task>& tasks, TimePoint now) {
  b += "<section class=\"panel\">\n<h1>Scheduled hooks</h1>\n";
  if (tasks.empty()) {
    b += "<p class=\"empty\">No scheduled tasks. Add one in the terminal with <code>/schedule add 10m check the "
         "build</code> or start a loop with <code>/loop</code>.</p>\n</section>\n";
    // The section was already closed with the note above, so falling through would close it twice.
    return;
  }
  b += "<table class=\"wide\">\n<tr><th>id</th><th>kind</th><th>state</th><th>next fire</th><th>every</th>"
       "<th>runs</th><th>prompt</th></tr>\n";
  for (const auto& t : tasks) {
    std::string next = "-";
    // A disabled task shows a dash even when a fire time is still stored.
    if (t.enabled && t.next_fire_at != TimePoint{}) {
      const auto until = t.next_fire_at - now;
      // Rounds to the nearest second before the sign is tested: 400 ms overdue becomes 0 and shows
      // "in 0s", 600 ms overdue becomes -1 and shows "due now". A plain cast to seconds would turn
      // both into 0.
      const int64_t secs = static_cast<int64_t>(
          std::llround(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(until).count()) / 1e9));
      next = secs < 0 ? "due now" : "in " + textutil::FormatDuration(std::chrono::seconds(secs));
    }
    const std::string every = t.interval.count() > 0 ? textutil::FormatDuration(t.interval) : "-";
    // A maximum below 1 counts as no limit and shows the run count alone; 2 runs of at most 5
    // print 2/5.
    const std::string runs = t.max_runs >= 1 ? fmt::format("{}/{}", t.runs, t.max_runs) : std::to_string(t.runs);
    b += "<tr><td><code>" + EscapeHTML(t.id) + "</code></td><td>" + EscapeHTML(t.kind) + "</td><td>" +
         (t.enabled ? "<span class=\"pill good\">on</span>" : "<span class=\"pill\">off</span>") + "</td><td>" +
         EscapeHTML(next) + "</td><td>" + EscapeHTML(every) + "</td><td class=\"num\">" + runs + "</td><td>" +
         TruncTitle(t.prompt, 120) + "</td></tr>\n";
    // The first match wins: failures in a row, then a lone error, then the last result. A result
    // thus stays hidden beside an error unless failures are being counted.
    if (t.failures > 0) {
      // Failed fires in a row: what became of the task (retried when, or
      // disabled) and why.
      b += "<tr><td colspan=\"7\" class=\"note bad\">" + TruncTitle(t.last_result, 200) +
           " — last error: " + TruncTitle(t.last_error, 200) + "</td></tr>\n";
    } else if (!t.last_error.empty()) {
      b += "<tr><td colspan=\"7\" class=\"note bad\">last error: " + TruncTitle(t.last_error, 200) + "</td></tr>\n";
    } else if (!t.last_result.empty()) {
      b += "<tr><td colspan=\"7\" class=\"note\">last result: " + TruncTitle(t.last_result, 200) + "</td></tr>\n";
    }
  }
  b += "</table>\n</section>\n";
}

}  // namespace

// Appends in document order into one string that the panel helpers share, so the order of the
// calls is the order on the page. Agents and tasks keep the order of their vectors.
std::string RenderHTML(const std::vector<AgentSnapshot>& agents, const std::vector<scheduler::Task>& tasks,
                       TimePoint started_at, TimePoint now) {
  std::string b;
  b.reserve(8192 + agents.size() * 4096);
  b += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta name=\"referrer\" content=\"no-referrer\">\n"
       // No icon: a browser would ask for /favicon.ico, which is no page.
       "<link rel=\"icon\" href=\"data:,\">\n<title>pelmo dashboard</title>\n<style>\n";
  // Inserted raw, because browsers do not decode entities inside a style element; the resource
  // must not contain a closing style tag. The script further down follows the same rule.
  b += res::Resource("page.css");
  b += "</style>\n</head>\n<body>\n<h1>pelmo dashboard</h1>\n<div class=\"toolbar\">"
       "<button id=\"refresh-btn\" class=\"btn\" type=\"button\">Refresh now</button> "
       "<button id=\"auto-btn\" class=\"btn\" type=\"button\" aria-pressed=\"true\">Auto-refresh: on</button> ";
  // The same now serves as load time here and as the reference for uptimes and next fires below.
  b += fmt::format("<span id=\"status\">started {} \u00b7 loaded {} \u00b7 {} agent(s)</span></div>\n",
                   EscapeHTML(FormatLocal(started_at)), EscapeHTML(FormatLocal(now)), agents.size());
  b += "<div id=\"content\">\n";
  if (agents.empty()) {
    b += "<section class=\"panel\"><p class=\"empty\">No agent is active. Open a terminal session or send a prompt "
         "through the editor protocol and it shows up here.</p></section>\n";
  }
  for (const auto& a : agents) RenderAgent(b, a, now);
  b += "<section class=\"panel\">\n<h1>Sub-agents / task tree</h1>\n<p class=\"empty\">Coming later: sub-agent "
       "workers with their parent-child relations and transcripts.</p>\n</section>\n";
  RenderScheduledHooks(b, tasks, now);
  b += "</div>\n<script>\n";
  b += res::Resource("page.js");
  b += "</script>\n</body>\n</html>\n";
  return b;
}

std::string_view WidgetPage() { return res::Resource("widget.html"); }

}  // namespace pelmo::dashboard::internal
