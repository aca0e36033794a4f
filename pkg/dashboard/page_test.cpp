/*
 * Checks the page's formatting helpers one by one and then whole pages from RenderHTML, by
 * searching the returned HTML for the fragments that matter. Nothing here needs a server: agents
 * and tasks are built in memory and the current time is passed in. Because whole fragments are
 * compared, a change to the tags or class names in the renderer has to be made here too.
 */
#include <gtest/gtest.h>

#include "pkg/dashboard/internal.h"

namespace pelmo::dashboard::internal {
namespace {

using namespace std::chrono_literals;

// The cases sit on the edges where a format changes, such as 999 and 1000 for Tk or 12 and 13
// characters for Short, so a shifted comparison shows up as a wrong unit or a missing ellipsis.
TEST(DashboardPage, NumberAndTimeFormats) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Tk(999), "999"},
      {Tk(1000), "1.0k"},
      {Tk(12345), "12.3k"},
      {HumanBytes(1023), "1023 B"},
      {HumanBytes(-5), "-5 B"},
      {HumanBytes(1024), "1.0 KB"},
      {HumanBytes(1048576), "1.0 MB"},
      {Pct(50, 200), "25.0%"},
      {Pct(5, 0), "\u2014"},
      {FormatUptime(59600ms), "1m0s"},  // rounds to 60 s first
      {FormatUptime(3600s), "1h0m"},
      {FormatUptime(125s), "2m5s"},
      {FormatUptime(7s), "7s"},
      {Short("abcdefghijkl"), "abcdefghijkl"},
      {Short("abcdefghijklm"), "abcdefghijkl\u2026"},
      {Short("\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06\u4e07\u4e08\u4e09\u4e0a\u4e0b\u4e0c"),
       "\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06\u4e07\u4e08\u4e09\u4e0a\u4e0b\u2026"},  // code points, not bytes
      {OrDash(""), "-"},
      {FormatLocal(TimePoint{}), "-"},
      {EscapeHTML("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      {TruncTitle("short", 10), "short"},
      {TruncCode("<i>", 10), "<code>&lt;i&gt;</code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // One character over the limit is the smallest input that gets cut: 80 remain visible and the
  // title keeps all 81.
  const std::string cmd(81, 'c');
  EXPECT_EQ(TruncTitle(cmd, 80),
            "<span class=\"trunc\" title=\"" + cmd + "\">" + std::string(80, 'c') + "\u2026</span>");
}

// Sets only the texts; the tests rely on the counts, the window and the creation time keeping
// their defaults unless they set them.
AgentSnapshot Agent(std::string label) {
  AgentSnapshot a;
  a.label = std::move(label);
  a.mode = "primary";
  a.model = "m1";
  a.state = "IDLE";
  return a;
}

// With both lists empty the fixed sections must still appear, each with its note. The epoch passed
// as start time has to come out as a dash in the status line.
TEST(DashboardPage, EmptyPageHasTheNotesAndTheCount) {
  const std::string page = RenderHTML({}, {}, TimePoint{}, std::chrono::system_clock::now());
  EXPECT_NE(page.find("No agent is active"), std::string::npos);
  EXPECT_NE(page.find("Sub-agents / task tree"), std::string::npos);
  EXPECT_NE(page.find("Scheduled hooks"), std::string::npos);
  EXPECT_NE(page.find("No scheduled tasks"), std::string::npos);
  EXPECT_NE(page.find("0 agent(s)</span>"), std::string::npos);
  EXPECT_NE(page.find("started - \u00b7 loaded "), std::string::npos);
}

// One agent with deliberately inconsistent numbers and with markup in its texts, then a second one
// without a context window.
TEST(DashboardPage, ContextLayersAndEscapedTexts) {
  AgentSnapshot a = Agent("<b>bold</b>");
  a.system_prompt_tokens = 600;
  a.tools_tokens = 100;
  a.mcp_tools_tokens = 300;  // more than all tools: system tools show 0
  a.mcp_servers = 1;
  a.messages_tokens = 500;
  a.context_window = 1000;  // used 1200 > window
  a.goal = "<script>alert(1)</script>";
  a.bg_tasks.push_back(BgTaskRow{.id = "bg_123456789012345", .command = "make && echo <done>", .status = "running",
                                 .disposition = "", .started_at = {}, .last_checked = {}, .snippet = "out <x>"});
  a.bg_tasks.push_back(BgTaskRow{.id = "bg_2", .command = "false", .status = "failed", .disposition = "acknowledged",
                                 .started_at = {}, .last_checked = {}, .snippet = ""});
  const std::string page = RenderHTML({a}, {}, TimePoint{}, std::chrono::system_clock::now());
  EXPECT_NE(page.find("<h1>&lt;b&gt;bold&lt;/b&gt;</h1>"), std::string::npos) << "label shown literally";
  EXPECT_EQ(page.find("<b>bold</b>"), std::string::npos);
  // The page has a script element of its own, so the search includes the word after the tag.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // 600 + 100 + 500 makes 1200 used; the 300 MCP tokens are not added on top. 1200 * 100 / 1000
  // gives the 120.
  EXPECT_NE(page.find("tokens 1.2k / 1.0k (120%)"), std::string::npos);
  EXPECT_NE(page.find("width:120%"), std::string::npos) << "the bar is not capped; its track clips it";
  // 100 tool tokens less 300 for MCP would be -200; the row must show the clamped 0.
  EXPECT_NE(page.find("<td>System tools</td><td class=\"num\">0</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>MCP tools</td>"), std::string::npos);
  // 1000 less 1200 is clamped in the same way.
  EXPECT_NE(page.find("<td>Free</td><td class=\"num\">0</td>"), std::string::npos);
  EXPECT_NE(page.find("Background tasks (2)"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"pill good\">running</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"pill bad\">failed</span>"), std::string::npos);
  EXPECT_NE(page.find("make &amp;&amp; echo &lt;done&gt;"), std::string::npos);
  EXPECT_NE(page.find("last: out &lt;x&gt;"), std::string::npos);
  // The id has 18 characters, so the cell shows the first 12 and the title carries the whole id.
  EXPECT_NE(page.find("title=\"bg_123456789012345\">bg_123456789\u2026</code>"), std::string::npos);

  // A window of 0 must not be divided by: the header shows 0% and the table an em dash.
  AgentSnapshot zero = Agent("z");
  const std::string p0 = RenderHTML({zero}, {}, TimePoint{}, std::chrono::system_clock::now());
  EXPECT_NE(p0.find("tokens 0 / 0 (0%)"), std::string::npos);
  EXPECT_NE(p0.find("<td>Free</td><td class=\"num\">0</td><td class=\"num\">\u2014</td>"), std::string::npos);
  EXPECT_EQ(p0.find("MCP tools"), std::string::npos) << "no MCP row without MCP servers or tools";
  EXPECT_NE(p0.find("No background tasks registered."), std::string::npos);
}

// The tasks and the renderer get the same now, which makes the distances exact however long the
// test takes.
TEST(DashboardPage, ScheduledHooks) {
  const TimePoint now = std::chrono::system_clock::now();
  // Gives an enabled task due in 90 seconds; each case below changes only the fields it is about.
  auto task = [&](std::string id) {
    scheduler::Task t;
    t.id = std::move(id);
    t.kind = "schedule";
    t.prompt = "check";
    t.enabled = true;
    t.interval = std::chrono::minutes(10);
    t.next_fire_at = now + std::chrono::seconds(90);
    return t;
  };
  scheduler::Task in90 = task("t_in90");
  scheduler::Task past04 = task("t_past04");
  // These two lie on either side of half a second overdue, where the rounding turns from 0 to -1.
  past04.next_fire_at = now - 400ms;
  scheduler::Task past06 = task("t_past06");
  past06.next_fire_at = now - 600ms;
  scheduler::Task off = task("t_off");
  // next_fire_at stays set, so the dash expected below comes from the disabled state alone.
  off.enabled = false;
  off.max_runs = 5;
  off.runs = 2;
  off.last_error = "boom <x>";
  scheduler::Task result = task("t_result");
  result.last_result = "fine";
  // Disabled after failed fires: the row says so, and why.
  scheduler::Task failing = task("t_failing");
  failing.enabled = false;
  failing.failures = 3;
  failing.last_result = "disabled after 3 failed fires in a row";
  failing.last_error = "调用模型失败：status 503";
  const std::string page = RenderHTML({}, {in90, past04, past06, off, result, failing}, TimePoint{}, now);
  // Cuts from the id cell to the end of that table row. The notes are rows of their own after it,
  // so they are searched for in the whole page further down.
  auto row = [&](const std::string& id) {
    const size_t at = page.find("<code>" + id + "</code>");
    EXPECT_NE(at, std::string::npos) << id;
    return page.substr(at, page.find("</tr>", at) - at);
  };
  // 90 seconds print as 1m30s, and the 10 minute interval keeps its zero seconds.
  EXPECT_NE(row("t_in90").find("<td>in 1m30s</td><td>10m0s</td>"), std::string::npos) << row("t_in90");
  EXPECT_NE(row("t_past04").find("<td>in 0s</td>"), std::string::npos) << row("t_past04");
  EXPECT_NE(row("t_past06").find("<td>due now</td>"), std::string::npos) << row("t_past06");
  EXPECT_NE(row("t_off").find("<span class=\"pill\">off</span></td><td>-</td>"), std::string::npos) << row("t_off");
  EXPECT_NE(row("t_off").find(">2/5<"), std::string::npos);
  EXPECT_NE(row("t_in90").find(">0<"), std::string::npos) << "no maximum: the run count alone";
  EXPECT_NE(page.find("last error: boom &lt;x&gt;"), std::string::npos);
  EXPECT_NE(page.find("last result: fine"), std::string::npos);
  // With failures counted, result and error share one note, the result first.
  EXPECT_NE(page.find("disabled after 3 failed fires in a row — last error: 调用模型失败：status 503"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmo::dashboard::internal
