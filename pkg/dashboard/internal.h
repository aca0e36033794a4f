// What the dashboard's own files share: the page renderer and its
// formatting rules, the JSON forms of the records, and the small text
// helpers. Not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dashboard/dashboard.h"

namespace pelmo::dashboard::internal {

// Text made safe inside HTML text and attribute values: & < > ' " become
// &amp; &lt; &gt; &#39; &#34;.
std::string EscapeHTML(std::string_view s);

// The page's number and time formats.
std::string Tk(int64_t n);                   // 999, 1.0k, 12.3k
std::string HumanBytes(int64_t n);           // 1023 B, 1.0 KB, 1.0 MB
std::string Pct(int64_t n, int64_t window);  // 12.5%, or an em dash without a window
std::string TruncTitle(std::string_view s, size_t max_chars);
std::string TruncCode(std::string_view s, size_t max_chars);
std::string FormatLocal(TimePoint t);  // 2026-03-01 14:05:09, "-" when unset
std::string FormatUptime(std::chrono::nanoseconds d);  // 59s, 2m5s, 1h0m
std::string OrDash(std::string_view s);
std::string Short(std::string_view session_id);

// The whole dashboard page.
std::string RenderHTML(const std::vector<AgentSnapshot>& agents, const std::vector<scheduler::Task>& tasks,
                       TimePoint started_at, TimePoint now);

// The fixed widget page.
std::string_view WidgetPage();

// "/api/state.json"'s body: two-space indented, a final line break, <>&
// escaped inside strings. has_agents / has_tasks false write null.
std::string StateJSON(const std::vector<AgentSnapshot>& agents, bool has_agents,
                      const std::vector<scheduler::Task>& tasks, bool has_tasks, TimePoint started_at, TimePoint now);
// The widget state's body (compact, a final line break).
std::string WidgetStateJSON(const std::vector<AgentSnapshot>& agents, const std::vector<scheduler::Task>& tasks,
                            bool has_tasks, TimePoint started_at, TimePoint now);

}  // namespace pelmo::dashboard::internal
