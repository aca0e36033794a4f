// Parsing, the dispatcher and the small commands it completes by itself.
#include "pkg/slash/slash.h"

#include <filesystem>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/manifest/manifest.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/slash/commands.h"

namespace pelmo::slash {

using namespace internal;

namespace internal {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result Out(std::string text) {
  Result r;
  r.output = std::move(text);
  return r;
}

}  // namespace internal

namespace {

bool IsCommandToken(std::string_view tok) {
  std::string_view rest = tok.substr(1);
  if (rest.empty()) return true;
  const char c = rest[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return rest.find('/') == std::string_view::npos;
}

std::string FirstWord(std::string_view arg) {
  std::string t = Trim(arg);
  size_t sp = t.find(' ');
  return sp == std::string::npos ? t : t.substr(0, sp);
}

}  // namespace

ParsedLine Parse(std::string_view line) {
  ParsedLine p;
  std::string t = Trim(line);
  if (t.empty() || t[0] != '/') return p;
  const size_t sp = t.find(' ');
  const std::string_view tok = std::string_view(t).substr(0, sp);
  if (!IsCommandToken(tok)) return p;
  p.is_command = true;
  p.name = std::string(tok);
  if (sp != std::string::npos) p.arg = Trim(std::string_view(t).substr(sp + 1));
  return p;
}

bool IsInterruptible(std::string_view name, std::string_view arg) {
  if (name == "/compact" || name == "/classify" || name == "/leader") return true;
  if (name == "/profile") {
    const std::string w = FirstWord(arg);
    return w == "resynth" || w == "rebuild" || w == "refresh";
  }
  return false;
}

bool IsSubcommandWord(std::string_view word) {
  static const char* const kWords[] = {"del", "rm",   "delete", "remove", "cancel", "stop", "kill",
                                       "help", "list", "ls",     "off",    "on",     "status"};
  const std::string w = Lower(word);
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kNone: return "";
    case Action::kRebuild: return "rebuild";
    case Action::kExit: return "exit";
    case Action::kInterrupt: return "interrupt";
    case Action::kSwitchModel: return "switch_model";
  }
  return "";
}

std::vector<Suggestion> Catalog() {
  static const std::vector<Suggestion> kList = {
      {"/help", "查看全部命令"},
      {"/new", "新建会话并清空历史"},
      {"/clear", "清空会话历史"},
      {"/stop", "紧急停止当前执行和后台任务"},
      {"/undo", "撤销最近一轮"},
      {"/fork", "从当前历史分叉新会话"},
      {"/compact", "立即压缩上下文"},
      {"/classify", "立即运行上下文分类器"},
      {"/goal", "查看、设置或清除固定目标"},
      {"/context", "查看上下文与 token 统计"},
      {"/context-window", "查看或设置模型上下文窗口"},
      {"/state", "查看状态机状态"},
      {"/model", "查看或切换模型"},
      {"/models", "列出可用模型"},
      {"/mode", "查看或切换工作模式"},
      {"/effort", "查看或设置思考等级"},
      {"/agent", "查看或切换 Agent Profile"},
      {"/mcps", "查看 MCP 服务与工具"},
      {"/show_tools", "显示或隐藏工具事件"},
      {"/show_think", "显示或隐藏思考内容"},
      {"/sessions", "列出项目会话"},
      {"/resume", "恢复已有会话"},
      {"/load", "恢复已有会话（resume 别名）"},
      {"/memory", "查看或整理记忆"},
      {"/profile", "查看或重建用户画像"},
      {"/debug", "写出调试报告"},
      {"/dashboard", "启动、停止或查看 Dashboard/Widget"},
      {"/schedule", "管理计划任务"},
      {"/loop", "循环执行直到完成"},
      {"/auto-compact", "设置自动压缩阈值"},
      {"/keep-recent", "设置最近会话硬窗口"},
      {"/leader", "运行 Leader 任务编排"},
      {"/exit", "退出 Pelmo"},
      {"/quit", "退出 Pelmo"},
  };
  return kList;
}

namespace {

struct HelpEntry {
  const char* usage;
  std::vector<const char*> lines;
};

std::string BuildHelp() {
  const std::vector<HelpEntry> entries = {
      {"/help", {"Show this help."}},
      {"/exit, /quit", {"Leave pelmo."}},
      {"/new, /clear", {"Start a new session with an empty history (in ACP mode the", "session id stays: the client owns the session)."}},
      {"/stop",
       {"Emergency stop: cancel the running turn and any running scheduled", "fire, disable all scheduled tasks, kill running background tasks",
        "so none completes into a fresh wake-up, back to idle. Revive tasks", "with /schedule enable <id>, wipe them with /schedule clear all."}},
      {"/undo", {"Drop the last turn from the history."}},
      {"/compact", {"Run light context compression now."}},
      {"/goal [<text>|clear]", {"Show, set or clear a goal injected into every turn."}},
      {"/auto-compact [512000|256K|15%|off]", {"Context size that starts a compaction by itself (persists", "across restarts)."}},
      {"/keep-recent [N|off]", {"Send only the last N turns to the model (min 3; off is the", "default; persists)."}},
      {"/classify", {"Run the block classifier now and print the apply summary."}},
      {"/context", {"Context window usage by category."}},
      {"/state", {"The agent's run state."}},
      {"/model", {"Show the current model."}},
      {"/model <name|provider/name>", {"Switch model: exact name first, then a single substring match;", "ambiguous matches are listed."}},
      {"/models", {"List the selectable models."}},
      {"/mcps", {"MCP servers and their tools."}},
      {"/mode  [primary|primary-bypass|worker|plan]", {"Show or switch the mode (resets the history)."}},
      {"/effort [low|medium|high|xhigh|max|off]", {"Show or set the thinking effort; also raw:<x> or a positive", "token budget."}},
      {"/show_tools [on|off]", {"Show or hide tool events."}},
      {"/show_think [on|off]", {"Show or hide thinking text."}},
      {"/sessions", {"List the saved sessions of this project."}},
      {"/resume [id]", {"Resume a saved session by id or id prefix (lists without one)."}},
      {"/load <id>", {"Same as /resume."}},
      {"/fork", {"Copy this session into a new one and continue in the copy."}},
      {"/memory [stats|list|show|delete|clean|templates|reextract]",
       {"Inspect and curate memories: list [user|project|expired|recent],", "show <name>, delete <name>, clean, templates,",
        "reextract <session|--all>."}},
      {"/profile [<section>|resynth]", {"User pages: basic, rules, relations, profile; resynth (aliases", "rebuild, refresh) rebuilds them."}},
      {"/debug [--full] [path]",
       {"Append a sectioned debug report to a file (default", "<cwd>/.pelmo/debug.log); --full appends the raw snapshot JSON.",
        "Alias /dump."}},
      {"/dashboard [on|off]", {"Start, stop or show the dashboard (random port on 127.0.0.1)."}},
      {"/schedule", {"List scheduled tasks."}},
      {"/schedule add <interval> <prompt>", {"Run a prompt every interval."}},
      {"/schedule add once <delay> <prompt>", {"Run a prompt once after a delay."}},
      {"/schedule del <id>", {"Delete a task."}},
      {"/schedule run <id>", {"Fire a task now."}},
      {"/schedule disable <id>", {"Keep the task but stop firing."}},
      {"/schedule enable <id>", {"Fire the task again."}},
      {"/loop <prompt>",
       {"Repeat a prompt until the agent emits [LOOP-DONE]; --max=N,", "--interval=DUR; /loop stop <id> ends it."}},
      {"/leader --root <task_id> <goal>",
       {"Leader mode on a pre-created task-tree root; needs workloom_server", "and workloom_token of [leader]; artifacts go to",
        ".pelmo/leader_artifacts/."}},
      {"/agent", {"Show the agent profile in use."}},
      {"/agent list", {"List project, user and built-in profiles."}},
      {"/agent show <id>", {"Print one profile."}},
      {"/agent use <id>", {"Switch profile, keeping the history."}},
  };
  const std::string indent(33, ' ');
  std::string out = "Slash commands:\n";
  for (const auto& e : entries) {
    std::string col = std::string("  ") + e.usage;
    if (col.size() <= 32) {
      col.resize(33, ' ');
      out += col;
    } else {
      out += col + "\n" + indent;
    }
    for (size_t i = 0; i < e.lines.size(); ++i) {
      if (i > 0) out += indent;
      out += e.lines[i];
      out += '\n';
    }
  }
  return out;
}

}  // namespace

const std::string& HelpText() {
  static const std::string kHelp = BuildHelp();
  return kHelp;
}

std::string Fenced(std::string_view text) {
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "```\n" + t + "\n```";
}

std::shared_ptr<session::Store> OpenSessionStore() { return compose::OpenSessionStore(); }

void CarryApprovedPlan(agent::Agent& next, const agent::Agent* planner, std::string_view plan) {
  std::string request;
  if (planner) {
    const auto msgs = planner->Messages();
    for (auto it = msgs.rbegin(); it != msgs.rend() && request.empty(); ++it) {
      if (it->role != llm::kRoleUser) continue;
      // The user's own words, not a tool result carried in a user message.
      for (const auto& b : it->content)
        if (b.type == llm::kBlockText && !b.text.empty()) request += (request.empty() ? "" : "\n") + b.text;
    }
  }
  if (request.empty()) request = "Make a plan.";
  std::vector<llm::Message> history = next.Messages();
  const int64_t user_idx = static_cast<int64_t>(history.size());
  history.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(std::move(request))}, false});
  history.push_back(llm::Message{
      llm::kRoleAssistant,
      {llm::ContentBlock::OfText("Approved plan (approved by the user in plan mode):\n\n" + std::string(plan))},
      false});
  next.ReplaceHistory(std::move(history));
  auto& m = next.TurnManifest();
  m.StartTurn();
  (void)m.AddBlock(manifest::kKindInput, user_idx, 0, "");
  (void)m.AddBlock(manifest::kKindReply, user_idx + 1, 0, "");
  next.PersistSession();
}

std::string Handler::WorkingDir() const {
  if (!cwd.empty()) return cwd;
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "." : p.string();
}

namespace {

Result NotAvailable(const std::string& name, std::string_view missing) {
  return Out(fmt::format("[error] {} is not available in this build ({})", name, missing));
}

Result HandleStop(const Handler& h) {
  int disabled = 0;
  if (h.services.stop_scheduled) disabled = h.services.stop_scheduled();
  const std::string sid = h.agent ? h.agent->SessionID() : "";
  int killed = 0;
  if (h.services.kill_background) {
    killed = h.services.kill_background(h.ctx, sid);
  } else if (h.bg_tasks) {
    // Without the background driver only in-process jobs can really be ended
    // here: their cancel is registered with the registry. Shell jobs are
    // left for the driver rather than marked killed while still running.
    for (const auto& t : h.bg_tasks->SnapshotForSession(sid)) {
      if (t.status != bgtask::Status::kRunning || t.kind != bgtask::kKindInProcess) continue;
      if (h.bg_tasks->Kill(t.id)) ++killed;
    }
  }
  std::string out = "[ok] /stop: 已请求取消当前在跑的回合 / 定时触发";
  if (disabled > 0) out += fmt::format("，并停用 {} 个定时任务", disabled);
  out += "（现已回到 idle）。\n";
  out += "  · 清掉重复的盯防任务：/schedule clear all（或 /schedule del <id> 单删）\n";
  out += "  · 想恢复某个任务：/schedule enable <id>";
  if (killed > 0) out += fmt::format("\n  · 已终止 {} 个在跑的后台任务（防止它们完成后又自动唤醒续命）", killed);
  Result r = Out(std::move(out));
  r.action = Action::kInterrupt;
  return r;
}

Result Delegate(const Handler& h, const CommandFn& fn, const std::string& name, const std::string& arg,
                std::string_view missing) {
  if (!fn) return NotAvailable(name, missing);
  return fn(h, arg);
}

}  // namespace

Result Handler::Handle(const std::string& name, const std::string& arg) const {
  try {
    auto needs_agent = [&](auto&& fn) -> Result {
      if (!agent) return Out(kNoAgent);
      return fn();
    };
    if (name == "/help") return Out(Fenced(HelpText()));
    if (name == "/exit" || name == "/quit") {
      Result r = Out("[ok] bye");
      r.action = Action::kExit;
      return r;
    }
    if (name == "/new" || name == "/clear") {
      Result r = Out("[ok] history cleared (new session)");
      r.action = Action::kRebuild;
      return r;
    }
    if (name == "/stop") return HandleStop(*this);
    if (name == "/undo")
      return needs_agent([&] { return Out(agent->UndoLastTurn() ? "[ok] last turn dropped" : "[ok] nothing to undo"); });
    if (name == "/fork") return HandleFork(*this);
    if (name == "/compact") return needs_agent([&] { return HandleCompact(*this); });
    if (name == "/classify") return needs_agent([&] { return HandleClassify(*this); });
    if (name == "/goal") return needs_agent([&] { return HandleGoal(*this, arg); });
    if (name == "/context") return needs_agent([&] { return Out(RenderContextReport(*this)); });
    if (name == "/context-window" || name == "/context_window" || name == "/contextwindow")
      return HandleContextWindow(*this, arg);
    if (name == "/state") return needs_agent([&] { return Out("state=" + agent->StateName()); });
    if (name == "/model") return HandleModel(*this, arg);
    if (name == "/models") return HandleModelsList(*this);
    if (name == "/mode") return HandleMode(*this, arg);
    if (name == "/effort") return HandleEffort(*this, arg);
    if (name == "/agent") return HandleAgent(*this, arg);
    if (name == "/mcps") return HandleMCPsList(*this);
    if (name == "/show_tools") return HandleShowTools(*this, arg);
    if (name == "/show_think") return HandleShowThink(*this, arg);
    if (name == "/sessions") return HandleSessions(*this);
    if (name == "/resume" || name == "/load") return HandleResume(*this, arg);
    if (name == "/memory") return Delegate(*this, services.memory, name, arg, "no memory store");
    if (name == "/profile") return Delegate(*this, services.profile, name, arg, "no user profile pages");
    if (name == "/debug" || name == "/dump") return services.debug ? services.debug(*this, arg) : HandleDebug(*this, arg);
    if (name == "/dashboard") return Delegate(*this, services.dashboard, name, arg, "no dashboard server");
    if (name == "/schedule" || name == "/loop") {
      const CommandFn& fn = name == "/schedule" ? services.schedule : services.loop;
      if (!fn) return Out("[error] scheduler not configured for this transport");
      return fn(*this, arg);
    }
    if (name == "/auto-compact" || name == "/auto_compact" || name == "/autocompact")
      return needs_agent([&] { return HandleAutoCompact(*this, arg); });
    if (name == "/keep-recent" || name == "/keep_recent" || name == "/keeprecent")
      return needs_agent([&] { return HandleKeepRecent(*this, arg); });
    if (name == "/leader")
      return needs_agent([&] { return Delegate(*this, services.leader, name, arg, "no leader mode"); });
    return Out(fmt::format("[error] unknown command: {} (try /help)", name));
  } catch (const std::exception& e) {
    return Out(fmt::format("[error] {}: {}", name, e.what()));
  }
}

}  // namespace pelmo::slash
