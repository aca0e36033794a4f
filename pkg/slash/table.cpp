// The command table and the lists read from it.
#include "pkg/slash/table.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/slash/commands.h"
#include "pkg/slash/leader_cmd.h"

namespace pelmo::slash {

using namespace internal;

namespace {

// ---- Argument rules ----

bool Always(std::string_view) { return true; }

// Splits at ASCII white space and lower-cases as it goes. Runs of blanks give no empty words: "
// Clear\tALL " becomes "clear" and "all", and a blank argument gives an empty list.
std::vector<std::string> LowerWords(std::string_view arg) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : arg) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // Also needed after the move above, which leaves the string in an unspecified state; without
      // it the next word could start with leftovers.
      cur.clear();
    } else {
      // Only A to Z are mapped, by arithmetic and not through the locale, so the bytes of
      // multi-byte UTF-8 text pass unchanged.
      cur += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
  }
  // The last word has no blank behind it to close it, so it is stored here.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The rebuild of the profile pages calls the model for each page: the only
// /profile form worth interrupting. Case counts, as for the subcommand.
bool ProfileRebuild(std::string_view arg) {
  // Trimming comes first, or a leading blank would make the first word empty: " rebuild now"
  // becomes "rebuild now" and is cut at index 7 to "rebuild". Without a blank, find gives npos and
  // substr takes the whole text. An empty argument compares unequal to all three words.
  std::string t = Trim(arg);
  const std::string w = t.substr(0, t.find(' '));
  return w == "resynth" || w == "rebuild" || w == "refresh";
}

// Clearing every scheduled task must not wait behind the turn a task fired.
bool ClearAll(std::string_view arg) {
  const auto words = LowerWords(arg);
  // Exactly two words count: "clear all" and " CLEAR  all" match, while "clear" and "clear all
  // now" do not and are treated like any other /schedule argument.
  return words.size() == 2 && words[0] == "clear" && words[1] == "all";
}

// ---- Commands completed here ----

Result NotAvailable(const std::string& name, std::string_view missing) {
  return Out(fmt::format("[error] {} is not available in this build ({})", name, missing));
}

// Calls the service when one is set, and otherwise names what is missing; the test has to come
// first because calling an empty std::function throws. The name is the one that was typed. For
// "/memory list" without a service the answer is "[error] /memory is not available in this build
// (no memory store)".
Result Delegate(const Handler& h, const CommandFn& fn, const std::string& name, const std::string& arg,
                std::string_view missing) {
  if (!fn) return NotAvailable(name, missing);
  return fn(h, arg);
}

// The counterpart of Delegate for /schedule and /loop, which share one fixed answer that names the
// transport and not the command.
Result Scheduled(const Handler& h, const CommandFn& fn, const std::string& arg) {
  if (!fn) return Out("[error] scheduler not configured for this transport");
  return fn(h, arg);
}

// Disables the scheduled tasks first, then ends the background tasks, and leaves the running turn
// to the front end through kInterrupt. Each step is skipped when its service is absent, and the
// answer is "[ok]" with the interrupt in every case, so the command also works on an empty
// Handler.
Result HandleStop(const Handler& h) {
  int disabled = 0;
  if (h.services.stop_scheduled) disabled = h.services.stop_scheduled();
  // Without an agent the id is empty, and the calls below are still made with it.
  const std::string sid = h.agent ? h.agent->SessionID() : "";
  int killed = 0;
  if (h.services.kill_background) {
    killed = h.services.kill_background(h.ctx, sid);
  } else if (h.bg_tasks) {
    // Without the background driver only in-process jobs can really be ended
    // here: their cancel is registered with the registry. Shell jobs are
    // left for the driver rather than marked killed while still running.
    for (const auto& t : h.bg_tasks->SnapshotForSession(sid)) {
      // Passes over tasks that have already finished as well as those of another kind, so neither
      // is counted in the answer.
      if (t.status != bgtask::Status::kRunning || t.kind != bgtask::kKindInProcess) continue;
      // Counts a task only when the registry confirms the kill, so the number shown can be lower
      // than the number of running tasks found.
      if (h.bg_tasks->Kill(t.id)) ++killed;
    }
  }
  std::string out = "[ok] /stop: 已请求取消当前在跑的回合 / 定时触发";
  // The sentence is put together from parts: with two tasks disabled it reads "…定时触发，并停用 2
  // 个定时任务（现已回到 idle）。", with none the bracket follows directly.
  if (disabled > 0) out += fmt::format("，并停用 {} 个定时任务", disabled);
  out += "（现已回到 idle）。\n";
  out += "  · 清掉重复的盯防任务：/schedule clear all（或 /schedule del <id> 单删）\n";
  out += "  · 想恢复某个任务：/schedule enable <id>";
  // The line break leads here because the hint above ends without one; the text therefore never
  // ends in a line break, with or without this part.
  if (killed > 0) out += fmt::format("\n  · 已终止 {} 个在跑的后台任务（防止它们完成后又自动唤醒续命）", killed);
  Result r = Out(std::move(out));
  r.action = Action::kInterrupt;
  return r;
}

// For commands whose whole work is done by the front end: nothing is changed here, the caller gets
// a text and a request.
Result WithAction(std::string text, Action action) {
  Result r = Out(std::move(text));
  r.action = action;
  return r;
}

// ---- The table ----

using H = const Handler&;
using S = const std::string&;

// One row per command feeds dispatch, palette, help and the announced list. The order of the rows
// is the palette order; help_at and acp_at rank the other two lists on their own, so /fork is the
// fifth row here but comes after /resume in the help. An empty help or acp leaves a command out of
// that list, as with /context-window. Rows without needs_agent must cope with a null agent in
// their run function. A name or alias may occur only once, because the look-up stops at the first
// match.
std::vector<Command> BuildTable() {
  std::vector<Command> t = {
      {.name = "/help",
       .palette = "查看全部命令",
       .acp = "Show available slash commands",
       .acp_at = 1,
       .help = {{"/help", {"Show this help."}}},
       .help_at = 1,
       .run = [](H, S, S) { return Out(Fenced(HelpText())); }},
      {.name = "/new",
       .aliases = {{"/clear", "清空会话历史", "Reset conversation history (alias of /new)", 3}},
       .palette = "新建会话并清空历史",
       .acp = "Reset conversation history (session ID unchanged in ACP)",
       .acp_at = 2,
       .help = {{"/new, /clear",
                 {"Start a new session with an empty history (in ACP mode the",
                  "session id stays: the client owns the session)."}}},
       .help_at = 3,
       .run = [](H, S, S) { return WithAction("[ok] history cleared (new session)", Action::kRebuild); }},
      {.name = "/stop",
       .palette = "紧急停止当前执行和后台任务",
       .acp = "EMERGENCY STOP — cancel the in-flight turn / scheduled fire, disable ALL scheduled tasks, and kill "
              "running background tasks so a self-driving agent can't re-arm (back to idle)",
       .acp_at = 4,
       .help = {{"/stop",
                 {"Emergency stop: cancel the running turn and any running scheduled",
                  "fire, disable all scheduled tasks, kill running background tasks",
                  "so none completes into a fresh wake-up, back to idle. Revive tasks",
                  "with /schedule enable <id>, wipe them with /schedule clear all."}}},
       .help_at = 4,
       .run = [](H h, S, S) { return HandleStop(h); },
       .interrupts_turn = Always},
      {.name = "/undo",
       .palette = "撤销最近一轮",
       .acp = "Drop the most recent turn",
       .acp_at = 5,
       .help = {{"/undo", {"Drop the last turn from the history."}}},
       .help_at = 5,
       .needs_agent = true,
       .run = [](H h, S, S) { return Out(h.agent->UndoLastTurn() ? "[ok] last turn dropped" : "[ok] nothing to undo"); }},
      {.name = "/fork",
       .palette = "从当前历史分叉新会话",
       .acp = "Branch the current conversation into a NEW session that carries the full chat history; the parent "
              "session is left intact. Rebuilds the agent onto the fork",
       .acp_at = 6,
       .help = {{"/fork", {"Copy this session into a new one and continue in the copy."}}},
       .help_at = 22,
       .run = [](H h, S, S) { return HandleFork(h); }},
      {.name = "/compact",
       .palette = "立即压缩上下文",
       .acp = "Run light context compression now",
       .acp_at = 7,
       .help = {{"/compact", {"Run light context compression now."}}},
       .help_at = 6,
       .needs_agent = true,
       .run = [](H h, S, S) { return HandleCompact(h); },
       .interruptible = Always},
      {.name = "/classify",
       .palette = "立即运行上下文分类器",
       .acp = "Manually run LLM classifier (drop / summary / pin actions) and print apply summary",
       .acp_at = 11,
       .help = {{"/classify", {"Run the block classifier now and print the apply summary."}}},
       .help_at = 10,
       .needs_agent = true,
       .run = [](H h, S, S) { return HandleClassify(h); },
       .interruptible = Always},
      {.name = "/goal",
       .palette = "查看、设置或清除固定目标",
       .acp = "Set/view/clear a user-locked goal injected into EVERY turn (no restart). /goal <text> | /goal clear",
       .acp_at = 8,
       .help = {{"/goal [<text>|clear]", {"Show, set or clear a goal injected into every turn."}}},
       .help_at = 7,
       .needs_agent = true,
       .run = [](H h, S, S arg) { return HandleGoal(h, arg); }},
      {.name = "/context",
       .palette = "查看上下文与 token 统计",
       .acp = "Show message / byte / est-token stats",
       .acp_at = 12,
       .help = {{"/context", {"Context window usage by category."}}},
       .help_at = 11,
       .needs_agent = true,
       .run = [](H h, S, S) { return Out(RenderContextReport(h)); }},
      // Not in /help today: its usage lives in its own answer.
      {.name = "/context-window",
       .aliases = {{"/context_window"}, {"/contextwindow"}},
       .palette = "查看或设置模型上下文窗口",
       .run = [](H h, S, S arg) { return HandleContextWindow(h, arg); }},
      {.name = "/state",
       .palette = "查看状态机状态",
       .acp = "Show state machine state",
       .acp_at = 13,
       .help = {{"/state", {"The agent's run state."}}},
       .help_at = 12,
       .needs_agent = true,
       .run = [](H h, S, S) { return Out("state=" + h.agent->StateName()); }},
      {.name = "/model",
       .palette = "查看或切换模型",
       .acp = "Show current model, or fuzzy-match to switch",
       .acp_at = 14,
       .help = {{"/model", {"Show the current model."}},
                {"/model <name|provider/name>",
                 {"Switch model: exact name first, then a single substring match;", "ambiguous matches are listed."}}},
       .help_at = 13,
       .run = [](H h, S, S arg) { return HandleModel(h, arg); }},
      {.name = "/models",
       .palette = "列出可用模型",
       .help = {{"/models", {"List the selectable models."}}},
       .help_at = 14,
       .run = [](H h, S, S) { return HandleModelsList(h); }},
      {.name = "/mode",
       .palette = "查看或切换工作模式",
       .acp = "Show or switch agent mode (primary | worker | plan)",
       .acp_at = 15,
       .help = {{"/mode  [primary|primary-bypass|worker|plan]", {"Show or switch the mode (resets the history)."}}},
       .help_at = 16,
       .run = [](H h, S, S arg) { return HandleMode(h, arg); }},
      {.name = "/effort",
       .palette = "查看或设置思考等级",
       .acp = "Show or set thinking effort (low | medium | high | xhigh | max | off | raw:<x> | <int>)",
       .acp_at = 16,
       .help = {{"/effort [low|medium|high|xhigh|max|off]",
                 {"Show or set the thinking effort; also raw:<x> or a positive", "token budget."}}},
       .help_at = 17,
       .run = [](H h, S, S arg) { return HandleEffort(h, arg); }},
      {.name = "/agent",
       .palette = "查看或切换 Agent Profile",
       .help = {{"/agent", {"Show the agent profile in use."}},
                {"/agent list", {"List project, user and built-in profiles."}},
                {"/agent show <id>", {"Print one profile."}},
                {"/agent use <id>", {"Switch profile, keeping the history."}}},
       .help_at = 30,
       .run = [](H h, S, S arg) { return HandleAgent(h, arg); }},
      {.name = "/mcps",
       .palette = "查看 MCP 服务与工具",
       .help = {{"/mcps", {"MCP servers and their tools."}}},
       .help_at = 15,
       .run = [](H h, S, S) { return HandleMCPsList(h); }},
      {.name = "/show_tools",
       .palette = "显示或隐藏工具事件",
       .acp = "Toggle whether tool events are surfaced",
       .acp_at = 17,
       .help = {{"/show_tools [on|off]", {"Show or hide tool events."}}},
       .help_at = 18,
       .run = [](H h, S, S arg) { return HandleShowTools(h, arg); }},
      {.name = "/show_think",
       .palette = "显示或隐藏思考内容",
       .acp = "Toggle whether thinking blocks are surfaced",
       .acp_at = 18,
       .help = {{"/show_think [on|off]", {"Show or hide thinking text."}}},
       .help_at = 19,
       .run = [](H h, S, S arg) { return HandleShowThink(h, arg); }},
      {.name = "/sessions",
       .palette = "列出项目会话",
       .help = {{"/sessions", {"List the saved sessions of this project."}}},
       .help_at = 20,
       .run = [](H h, S, S) { return HandleSessions(h); }},
      {.name = "/resume",
       .aliases = {{"/load", "恢复已有会话（resume 别名）"}},
       .palette = "恢复已有会话",
       .help = {{"/resume [id]", {"Resume a saved session by id or id prefix (lists without one)."}},
                {"/load <id>", {"Same as /resume."}}},
       .help_at = 21,
       .run = [](H h, S, S arg) { return HandleResume(h, arg); }},
      {.name = "/memory",
       .palette = "查看或整理记忆",
       .acp = "Inspect / curate stored memories (subcommands: stats|list|show|delete|clean|templates)",
       .acp_at = 19,
       .help = {{"/memory [stats|list|show|delete|clean|templates|reextract]",
                 {"Inspect and curate memories: list [user|project|expired|recent],",
                  "show <name>, delete <name>, clean, templates,", "reextract <session|--all>."}}},
       .help_at = 23,
       .run = [](H h, S name, S arg) { return Delegate(h, h.services.memory, name, arg, "no memory store"); }},
      {.name = "/profile",
       .palette = "查看或重建用户画像",
       .help = {{"/profile [<section>|resynth]",
                 {"User pages: basic, rules, relations, profile; resynth (aliases", "rebuild, refresh) rebuilds them."}}},
       .help_at = 24,
       .run = [](H h, S name, S arg) { return Delegate(h, h.services.profile, name, arg, "no user profile pages"); },
       .interruptible = ProfileRebuild},
      {.name = "/debug",
       .aliases = {{"/dump"}},
       .palette = "写出调试报告",
       .acp = "Append agent state snapshot to <cwd>/.pelmo/debug.log (or /debug <path>)",
       .acp_at = 20,
       .help = {{"/debug [--full] [path]",
                 {"Append a sectioned debug report to a file (default",
                  "<cwd>/.pelmo/debug.log); --full appends the raw snapshot JSON.", "Alias /dump."}}},
       .help_at = 25,
       .run = [](H h, S, S arg) { return h.services.debug ? h.services.debug(h, arg) : HandleDebug(h, arg); }},
      {.name = "/dashboard",
       .palette = "启动、停止或查看 Dashboard/Widget",
       .acp = "Toggle live HTTP dashboard (default off); no arg shows state + URL",
       .acp_at = 21,
       .help = {{"/dashboard [on|off]", {"Start, stop or show the dashboard (random port on 127.0.0.1)."}}},
       .help_at = 26,
       .run = [](H h, S name, S arg) { return Delegate(h, h.services.dashboard, name, arg, "no dashboard server"); }},
      {.name = "/schedule",
       .palette = "管理计划任务",
       .acp = "Manage scheduled tasks — list / add <interval> <prompt> / add once <delay> <prompt> / del <id> / run "
              "<id>",
       .acp_at = 22,
       .help = {{"/schedule", {"Show its usage; /schedule list [all] lists the tasks."}},
                {"/schedule add <interval> <prompt>", {"Run a prompt every interval."}},
                {"/schedule add once <delay> <prompt>", {"Run a prompt once after a delay."}},
                {"/schedule del <id>", {"Delete a task."}},
                {"/schedule run <id>", {"Fire a task at the next check, in this session."}},
                {"/schedule disable <id>", {"Keep the task but stop firing."}},
                {"/schedule enable <id>", {"Fire the task again, in this session."}}},
       .help_at = 27,
       .run = [](H h, S, S arg) { return Scheduled(h, h.services.schedule, arg); },
       .interrupts_turn = ClearAll},
      {.name = "/loop",
       .palette = "循环执行直到完成",
       .acp = "Auto-iterate a prompt until the model emits [LOOP-DONE]; bypasses the 99-step Run cap. Flags: "
              "--max=N --interval=DUR",
       .acp_at = 23,
       .help = {{"/loop <prompt>",
                 {"Repeat a prompt until the agent emits [LOOP-DONE]; --max=N,",
                  "--interval=DUR; /loop stop <id> ends it."}}},
       .help_at = 28,
       .run = [](H h, S, S arg) { return Scheduled(h, h.services.loop, arg); }},
      {.name = "/auto-compact",
       .aliases = {{"/auto_compact"}, {"/autocompact"}},
       .palette = "设置自动压缩阈值",
       .acp = "Show / set auto-compact threshold (e.g. 512000 | 256K | 15%; off to disable). Persists across "
              "restarts",
       .acp_at = 9,
       .help = {{"/auto-compact [512000|256K|15%|off]",
                 {"Context size that starts a compaction by itself (persists", "across restarts)."}}},
       .help_at = 8,
       .needs_agent = true,
       .run = [](H h, S, S arg) { return HandleAutoCompact(h, arg); }},
      {.name = "/keep-recent",
       .aliases = {{"/keep_recent"}, {"/keeprecent"}},
       .palette = "设置最近会话硬窗口",
       .acp = "Hard recent-window: send ONLY the last N turns to the LLM (min 3; older turns dropped from payload, "
              "recallable via search_sessions/view_detail). off=disabled (default). Persists across restarts",
       .acp_at = 10,
       .help = {{"/keep-recent [N|off]",
                 {"Send only the last N turns to the model (min 3; off is the", "default; persists)."}}},
       .help_at = 9,
       .needs_agent = true,
       .run = [](H h, S, S arg) { return HandleKeepRecent(h, arg); }},
      {.name = "/leader",
       .palette = "运行 Leader 任务编排",
       .help = {{"/leader --root <task_id> <goal>",
                 {"Leader mode on a pre-created task-tree root; needs workloom_server",
                  "and workloom_token of [leader]; artifacts go to", ".pelmo/leader_artifacts/."}}},
       .help_at = 29,
       .needs_agent = true,
       .run = [](H h, S, S arg) {
         // A service set by the front end takes precedence; the default tree is created only when
         // there is none, since the conditional evaluates just one branch. Handle has already
         // checked the agent for both ways.
         return h.services.leader ? h.services.leader(h, arg) : HandleLeader(h, arg, DefaultLeaderTree());
       },
       .interruptible = Always},
      {.name = "/exit",
       .aliases = {{"/quit", "退出 Pelmo"}},
       .palette = "退出 Pelmo",
       .help = {{"/exit, /quit", {"Leave pelmo."}}},
       .help_at = 2,
       .run = [](H, S, S) { return WithAction("[ok] bye", Action::kExit); }},
  };
  return t;
}

// Lays out the help in two columns from the rows of the table. It calls Commands(), so it must not
// run while the table is being built: the /help row may call HelpText() only inside its run
// function, or the initialization of the table would enter itself.
std::string BuildHelp() {
  std::vector<const Command*> rows;
  // Pointers to the rows are enough, because the table is static and const and its rows never
  // move.
  for (const auto& c : Commands())
    if (!c.help.empty()) rows.push_back(&c);
  // Orders by help_at; being stable, the sort leaves rows with equal ranks in table order. The
  // usages of one row stay together, whatever their number.
  std::stable_sort(rows.begin(), rows.end(), [](const Command* a, const Command* b) { return a->help_at < b->help_at; });
  // 33 blanks put the text at column 34, the same column that the padding below reaches.
  const std::string indent(33, ' ');
  std::string out = "Slash commands:\n";
  for (const Command* c : rows) {
    for (const auto& e : c->help) {
      std::string col = "  " + std::string(e.usage);
      // The limit is 32 so that padding to 33 leaves at least one blank between usage and text.
      // "/state" is 8 characters with its indent and gets 25 blanks; a usage of 33 with its indent
      // no longer fits.
      if (col.size() <= 32) {
        col.resize(33, ' ');
        out += col;
      } else {
        // The usage keeps a line to itself and the indent starts the next one, so the first
        // description line needs no case of its own below.
        out += col + "\n" + indent;
      }
      // The first line follows what is already written, later ones need the indent. The line break
      // of an entry comes from this loop, so each help entry needs at least one description line;
      // otherwise the next usage would run on in the same line.
      for (size_t i = 0; i < e.lines.size(); ++i) {
        if (i > 0) out += indent;
        out += e.lines[i];
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace

// Built on the first call; the language makes that initialization safe when several threads arrive
// together. Nothing changes the table afterwards, so pointers into it stay valid and reading needs
// no lock.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kTable = BuildTable();
  return kTable;
}

// Compares names exactly, with the slash and with case, so "/HELP" is not found. An alias gives
// the row that owns it: "/quit" returns the /exit row, whose name then differs from what was
// typed. Null means an unknown command, and callers have to check for it.
const Command* FindCommand(std::string_view name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
    for (const auto& a : c.aliases)
      if (a.name == name) return &c;
  }
  return nullptr;
}

// Commands and aliases are ranked separately, so an alias can stand anywhere in the list: /clear
// has rank 3 and falls between /new with 2 and /stop with 4.
std::vector<AnnouncedCommand> AnnouncedCommands() {
  std::vector<std::pair<int, AnnouncedCommand>> ranked;
  auto add = [&](std::string_view name, std::string_view text, int at) {
    // An empty text keeps a name out of the list, as for /models or the alias /dump. The slash is
    // cut off, "/help" becomes "help"; the name must not be empty, since substr(1) would throw.
    if (!text.empty()) ranked.push_back({at, {std::string(name.substr(1)), std::string(text)}});
  };
  for (const auto& c : Commands()) {
    add(c.name, c.acp, c.acp_at);
    for (const auto& a : c.aliases) add(a.name, a.acp, a.acp_at);
  }
  // Only the rank is compared; equal ranks keep the order in which they were added, a command
  // before its aliases.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AnnouncedCommand> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.second));
  return out;
}

// Follows the table order, with the aliases right behind their command. An alias without a palette
// text is skipped, but a command is listed even then, so every row needs one.
std::vector<Suggestion> Catalog() {
  std::vector<Suggestion> out;
  for (const auto& c : Commands()) {
    out.push_back({std::string(c.name), std::string(c.palette)});
    for (const auto& a : c.aliases)
      if (!a.palette.empty()) out.push_back({std::string(a.name), std::string(a.palette)});
  }
  return out;
}

// Composed once, on first use, and kept for the life of the process, so callers may hold the
// reference.
const std::string& HelpText() {
  static const std::string kHelp = BuildHelp();
  return kHelp;
}

// False for an unknown name and for a row without a rule; otherwise the rule of the row decides
// from the argument. Aliases share the rule of their command. "/profile" with "refresh" gives
// true, with "basic" false.
bool IsInterruptible(std::string_view name, std::string_view arg) {
  const Command* c = FindCommand(name);
  return c != nullptr && c->interruptible != nullptr && c->interruptible(arg);
}

// Works like IsInterruptible but reads the other rule, which two rows have: /stop with any
// argument, and /schedule when its argument is "clear all".
bool InterruptsTurn(std::string_view name, std::string_view arg) {
  const Command* c = FindCommand(name);
  return c != nullptr && c->interrupts_turn != nullptr && c->interrupts_turn(arg);
}

// Looks up the row, checks the agent, then runs the command, in that order: an unknown name is
// reported as such even when there is no agent.
Result Handler::Handle(const std::string& name, const std::string& arg) const {
  try {
    const Command* c = FindCommand(name);
    if (c == nullptr) return Out(fmt::format("[error] unknown command: {} (try /help)", name));
    // This check lets run functions such as those of /undo and /state use the agent without
    // testing it. Removing needs_agent from such a row would make them dereference a null pointer.
    if (c->needs_agent && !agent) return Out(kNoAgent);
    // Hands on the name as typed, not the name of the row, so an answer that quotes it shows the
    // alias the user entered.
    return c->run(*this, name, arg);
  } catch (const std::exception& e) {
    // The Result the command was building is lost with the exception, including an action it may
    // have set; the front end gets only this text. Changes the command made before it threw are
    // not undone here.
    return Out(fmt::format("[error] {}: {}", name, e.what()));
  }
}

}  // namespace pelmo::slash
