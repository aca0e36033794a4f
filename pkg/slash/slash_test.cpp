// The framework: parsing, the interruptible rule, dispatch without services,
// the help text and the palette.
#include "pkg/slash/slash.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/slash/commands.h"

namespace pelmo::slash {
namespace {

// Checks the command framework from a typed line down to the answer, for the most part with a
// Handler that holds no agent, store or service. Each table of cases is walked by one loop that
// streams the input into the failure message, so a failing row names itself. Parsing and the
// interruptible rule are checked alone, then dispatch, then the help text and the palette that are
// read from the same command table. The tests share no state: each builds its own Handler.
TEST(ParseTest, Lines) {
  // The last row shows the split: "/resume   abc  def " ends its name at the first blank, the rest
  // "  abc  def " is trimmed at both ends, and the double blank inside "abc  def" stays. Rows that
  // are prompts expect an empty name and argument too.
  struct Case {
    std::string line;
    bool cmd;
    std::string name, arg;
  } cases[] = {
      {"/help", true, "/help", ""},
      {"   /help   ", true, "/help", ""},                 // blanks around
      {"/help me please", true, "/help", "me please"},    // extra words are the argument
      {"/", true, "/", ""},                                // a slash alone names "/"
      {"/ 5", true, "/", "5"},
      {"/etc/hosts", false, "", ""},                       // a path is a prompt
      {"/5", false, "", ""},                               // a digit is not a command letter
      {"/model\tgpt", true, "/model\tgpt", ""},           // tabs do not split
      {"/HELP", true, "/HELP", ""},                        // a command token, names are case-sensitive
      {"hello /help", false, "", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"/resume   abc  def ", true, "/resume", "abc  def"},
  };
  for (const auto& c : cases) {
    ParsedLine p = Parse(c.line);
    EXPECT_EQ(p.is_command, c.cmd) << c.line;
    EXPECT_EQ(p.name, c.name) << c.line;
    EXPECT_EQ(p.arg, c.arg) << c.line;
  }
}

// Commands whose rule takes any argument sit beside /profile, whose rule reads it: " rebuild now"
// is trimmed and cut at the blank to "rebuild", which matches, while "RESYNTH" fails because case
// counts. /model and /help have no rule at all and so give false.
TEST(IsInterruptibleTest, Table) {
  struct Case {
    const char* name;
    const char* arg;
    bool want;
  } cases[] = {
      {"/compact", "", true},        {"/classify", "x", true},       {"/leader", "--root a b", true},
      {"/profile", "resynth", true}, {"/profile", " rebuild now", true}, {"/profile", "refresh", true},
      {"/profile", "RESYNTH", false}, {"/profile", "basic", false},  {"/model", "", false},
      {"/help", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInterruptible(c.name, c.arg), c.want) << c.name << " " << c.arg;
}

// The same "[error] no agent" can come from two places: for rows marked needs_agent, such as /undo
// or /leader, Handle refuses before the command runs; others, such as /effort, /mcps or /dump, are
// entered and answer it themselves. /exit and /new need nothing from the Handler and still carry
// their action.
TEST(HandleTest, WithoutAgentOrServices) {
  Handler h;  // nothing filled in
  struct Case {
    const char* name;
    const char* arg;
    std::string want;
    Action action;
  } cases[] = {
      {"/", "", "[error] unknown command: / (try /help)", Action::kNone},
      {"/HELP", "", "[error] unknown command: /HELP (try /help)", Action::kNone},
      {"/model\tgpt", "", "[error] unknown command: /model\tgpt (try /help)", Action::kNone},
      {"/exit", "", "[ok] bye", Action::kExit},
      {"/quit", "now", "[ok] bye", Action::kExit},
      {"/new", "", "[ok] history cleared (new session)", Action::kRebuild},
      {"/clear", "", "[ok] history cleared (new session)", Action::kRebuild},
      {"/undo", "", "[error] no agent", Action::kNone},
      {"/state", "", "[error] no agent", Action::kNone},
      {"/goal", "x", "[error] no agent", Action::kNone},
      {"/context", "", "[error] no agent", Action::kNone},
      {"/compact", "", "[error] no agent", Action::kNone},
      {"/keep_recent", "3", "[error] no agent", Action::kNone},
      {"/autocompact", "", "[error] no agent", Action::kNone},
      {"/leader", "", "[error] no agent", Action::kNone},
      {"/effort", "high", "[error] no agent", Action::kNone},
      {"/mcps", "", "[error] no agent", Action::kNone},
      {"/show_tools", "", "[error] no agent", Action::kNone},
      {"/agent", "", "[error] no agent", Action::kNone},
      {"/contextwindow", "", "[error] no agent", Action::kNone},
      {"/sessions", "", "[error] session store not available", Action::kNone},
      {"/load", "x", "[error] session store not available", Action::kNone},
      {"/fork", "", "[error] session store not available", Action::kNone},
      {"/model", "gpt", "[error] model configuration is unavailable", Action::kNone},
      {"/model", "", "current=", Action::kNone},
      {"/schedule", "", "[error] scheduler not configured for this transport", Action::kNone},
      {"/loop", "go", "[error] scheduler not configured for this transport", Action::kNone},
      {"/memory", "list", "[error] /memory is not available in this build (no memory store)", Action::kNone},
      {"/dump", "", "[error] no agent", Action::kNone},
      {"/dashboard", "on", "[error] /dashboard is not available in this build (no dashboard server)", Action::kNone},
      {"/profile", "basic", "[error] /profile is not available in this build (no user profile pages)", Action::kNone},
  };
  for (const auto& c : cases) {
    Result r = h.Handle(c.name, c.arg);
    EXPECT_EQ(r.output, c.want) << c.name;
    EXPECT_EQ(r.action, c.action) << c.name;
  }
  // /stop answers and interrupts even with nothing to stop.
  Result stop = h.Handle("/stop", "");
  EXPECT_EQ(stop.action, Action::kInterrupt);
  // rfind with position 0 is a prefix test, so only the first line is pinned and the hints after
  // it may change. With no service and no registry both counts are 0, hence no part about disabled
  // tasks stands between "定时触发" and the bracket.
  EXPECT_EQ(stop.output.rfind("[ok] /stop: 已请求取消当前在跑的回合 / 定时触发（现已回到 idle）。\n", 0), 0u) << stop.output;
}

TEST(HandleTest, DelegatesToServices) {
  Handler h;
  std::string seen;
  // The /debug row has no needs_agent, so this service is reached although the Handler has no
  // agent. /dump is an alias of the same row and must arrive here as well, with the argument text
  // unsplit.
  h.services.debug = [&](const Handler&, const std::string& arg) {
    seen = arg;
    return internal::Out("[ok] wrote");
  };
  h.services.schedule = [](const Handler&, const std::string&) { return internal::Out("tasks"); };
  EXPECT_EQ(h.Handle("/dump", "--full /tmp/x").output, "[ok] wrote");
  EXPECT_EQ(seen, "--full /tmp/x");
  EXPECT_EQ(h.Handle("/debug", "-f").output, "[ok] wrote");
  EXPECT_EQ(h.Handle("/schedule", "").output, "tasks");
}

TEST(HelpTest, LayoutAndOrder) {
  Result r = Handler{}.Handle("/help", "anything");
  const std::string& help = HelpText();
  EXPECT_EQ(r.output, Fenced(help));
  EXPECT_EQ(help.rfind("Slash commands:\n", 0), 0u);
  const char* usages[] = {"/help", "/exit, /quit", "/new, /clear", "/stop", "/undo", "/compact", "/goal [<text>|clear]",
                          "/auto-compact [512000|256K|15%|off]", "/keep-recent [N|off]", "/classify", "/context", "/state",
                          "/model", "/model <name|provider/name>", "/models", "/mcps",
                          "/mode  [primary|primary-bypass|worker|plan]", "/effort [low|medium|high|xhigh|max|off]",
                          "/show_tools [on|off]", "/show_think [on|off]", "/sessions", "/resume [id]", "/load <id>", "/fork",
                          "/memory [stats|list|show|delete|clean|templates|reextract]", "/profile [<section>|resynth]",
                          "/debug [--full] [path]", "/dashboard [on|off]", "/schedule", "/schedule add <interval> <prompt>",
                          "/schedule add once <delay> <prompt>", "/schedule del <id>", "/schedule run <id>",
                          "/schedule disable <id>", "/schedule enable <id>", "/loop <prompt>",
                          "/leader --root <task_id> <goal>", "/agent", "/agent list", "/agent show <id>", "/agent use <id>"};
  // The search position only moves forward, so finding every usage also proves their order. It
  // advances to one past the line break that starts the match, which keeps the same entry from
  // matching twice.
  size_t at = 0;
  for (const char* u : usages) {
    // The closing character checks the layout: a usage that fits in 32 columns with its two-blank
    // indent is followed by padding, a longer one by a line break. "/leader --root <task_id>
    // <goal>" has 31 characters, 33 with the indent, so it stands on its own line. The blank also
    // keeps "/model" from matching "/models".
    const std::string needle = std::string("\n  ") + u + (std::string(u).size() + 2 <= 32 ? " " : "\n");
    size_t p = help.find(needle, at);
    ASSERT_NE(p, std::string::npos) << u;
    at = p + 1;
  }
  // Every line is either an entry at column 3 or text starting at column 34.
  size_t start = help.find('\n') + 1;
  // Walks line by line from behind the title. The end is reached only because the last help line
  // also closes with a line break.
  while (start < help.size()) {
    size_t nl = help.find('\n', start);
    std::string line = help.substr(start, nl - start);
    if (line.rfind("  /", 0) == 0) {
      // Index 33 is column 34, where descriptions begin. A usage on its own line that is longer
      // than 33 characters is tested as well, there inside the usage itself: "  /auto-compact
      // [512000|256K|15%|off]" has the "o" of "off" at that index. A new long usage must not have
      // a blank there.
      if (line.size() > 33) {
        EXPECT_NE(line[33], ' ') << line;
      }
    } else {
      EXPECT_EQ(line.find_first_not_of(' '), 33u) << line;
    }
    start = nl + 1;
  }
}

TEST(CatalogTest, EntriesAndCopies) {
  auto list = Catalog();
  // 31 commands plus the three aliases that have a palette text of their own: /clear, /load and
  // /quit. A new table row changes this number.
  ASSERT_EQ(list.size(), 34u);
  EXPECT_EQ(list.front().name, "/help");
  EXPECT_EQ(list.back().name, "/quit");
  std::set<std::string> names;
  for (const auto& s : list) {
    names.insert(s.name);
    EXPECT_FALSE(s.description.empty());
    // Every palette entry is a command the dispatcher knows.
    EXPECT_EQ(Handler{}.Handle(s.name, "").output.find("unknown command"), std::string::npos) << s.name;
  }
  // The set drops duplicates, so an equal count means that no name is listed twice.
  EXPECT_EQ(names.size(), 34u);
  for (const char* alias : {"/dump", "/context_window", "/contextwindow", "/auto_compact", "/autocompact", "/keep_recent",
                            "/keeprecent"})
    EXPECT_EQ(names.count(alias), 0u) << alias;
  // Changing the returned list must not reach the table: the next call builds its entries anew.
  list[0].name = "/changed";
  EXPECT_EQ(Catalog()[0].name, "/help");
}

TEST(SmallPartsTest, FencedActionsAndWords) {
  // Both trailing line breaks are dropped and exactly one is put before the closing fence.
  EXPECT_EQ(Fenced("a\nb\n\n"), "```\na\nb\n```");
  EXPECT_EQ(ActionName(Action::kSwitchModel), "switch_model");
  EXPECT_EQ(ActionName(Action::kNone), "");
  EXPECT_TRUE(IsSubcommandWord("STOP"));
  EXPECT_FALSE(IsSubcommandWord("deploy"));
}

}  // namespace
}  // namespace pelmo::slash
