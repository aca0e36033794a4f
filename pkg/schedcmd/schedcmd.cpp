/*
 * Carries out the /schedule and /loop commands and the stopping of scheduled work, turning typed
 * text into scheduler calls and a text reply. Install puts the handlers into the slash services;
 * each handler takes its scheduler from the Handler it is called with. A line is cut into
 * subcommand and rest, prompts go through one shared check, and a task is added only after its
 * whole line has been accepted. Errors come back as ordinary output. Sessions tie tasks to a front
 * end: run and enable first rebind the task to the caller's session, then touch its schedule.
 */
#include "pkg/schedcmd/schedcmd.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::schedcmd {

namespace {

using scheduler::Task;
using slash::Fenced;
using slash::Result;

// Success and failure both travel as plain output; a caller that must act on the reply gets that
// through Result::action, which only "/schedule clear all" sets.
Result Out(std::string text) {
  Result r;
  r.output = std::move(text);
  return r;
}

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

std::string Lower(std::string_view s) { return textutil::ToLower(s); }

// Empty without an agent. A task added then carries no session, and HandleLoop counts a running
// loop of any session as a conflict.
std::string SessionOf(const slash::Handler& h) { return h.agent ? h.agent->SessionID() : std::string(); }

// Duration text; "-" for none.
std::string IntervalText(scheduler::Duration d) { return d.count() == 0 ? "-" : scheduler::FormatDuration(d); }

// Counts runes, not bytes, so text outside ASCII still lines up. "/schedule list" has 14, so a
// width of 37 adds 23 spaces; text at or over the width is returned unpadded.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = textutil::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

const char kGrammar[] = "Interval grammar: 30s / 5m / 2h / 1d (or word forms: 5min, 30seconds, 2hours, 3days).";

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. C++ runs the initializer once even when several threads call at the same time.
const std::string& ScheduleUsage() {
  static const std::string text = [] {
    static const std::pair<const char*, const char*> kEntries[] = {
        {"/schedule", "Show this usage block (does not list)."},
        {"/schedule list", "List active tasks + 3 most-recent completed."},
        {"/schedule list all", "List every task incl. all completed ones."},
        {"/schedule add <interval> <prompt>", "Recurring task; fires every <interval>."},
        {"/schedule add once <delay> <prompt>", "One-shot task; fires once after <delay>."},
        {"/schedule del <id>", "Delete a task."},
        {"/schedule run <id>", "Force a task to fire on the next tick."},
        {"/schedule disable <id>", "Keep the task but stop firing."},
        {"/schedule enable <id>",
         "Re-enable a disabled/restart-parked task (rebinds to this session, re-arms next fire)."},
        {"/schedule clear all", "Delete ALL scheduled tasks (no undo)."},
    };
    std::string s = "/schedule usage:\n";
    // The longest command here has 35 characters, so 37 leaves at least two spaces before its
    // description. A longer command needs a larger width.
    for (const auto& [cmd, desc] : kEntries) s += "  " + PadRight(cmd, 37) + desc + "\n";
    s += "\nExamples:\n";
    for (const char* ex : {"/schedule add 5m check the build", "/schedule add 30sec ping the agent",
                           "/schedule add 2hours summarize new commits", "/schedule add once 1day run the weekly report",
                           "/schedule del task_abcd"}) {
      s += std::string("  ") + ex + "\n";
    }
    s += "\n";
    s += kGrammar;
    return Fenced(s);
  }();
  return text;
}

const std::string& ScheduleAddUsage() {
  static const std::string text = [] {
    std::string s =
        "Usage:\n"
        "  /schedule add <interval> <prompt...>       Recurring task.\n"
        "  /schedule add once <delay> <prompt...>     One-shot task.\n"
        "\nExamples:\n";
    for (const char* ex : {"/schedule add 5m check the build", "/schedule add 30sec ping the agent",
                           "/schedule add 2hours summarize new commits", "/schedule add 1d run nightly tests",
                           "/schedule add once 10min remind me to commit",
                           "/schedule add once 1day send the weekly report"}) {
      s += std::string("  ") + ex + "\n";
    }
    s += "\n";
    s += kGrammar;
    return Fenced(s);
  }();
  return text;
}

const std::string& LoopUsage() {
  static const std::string text = [] {
    // Two leading spaces plus the 38 columns of the command, so continuation lines start under the
    // first line's description. The three numbers must change together.
    const std::string indent(40, ' ');
    auto entry = [&](const char* cmd, std::initializer_list<const char*> lines) {
      std::string s = "  " + PadRight(cmd, 38);
      bool first = true;
      for (const char* line : lines) {
        if (!first) s += indent;
        s += line;
        s += "\n";
        first = false;
      }
      return s;
    };
    std::string s = "/loop usage:\n";
    s += entry("/loop <prompt>", {"Auto-iterate <prompt> back to back until the model emits",
                                  "[LOOP-DONE] in its final reply. Each iteration is a fresh run",
                                  "with its own step budget (bypasses the 99-step single-turn cap)."});
    // The default is written out by hand here, while the reply to a started loop takes it from
    // scheduler::kLoopDefaultMaxRuns. The same goes for the done marker and kLoopDoneSentinel, so
    // a change there has to be carried into this text.
    s += entry("/loop --max=N <prompt>", {"Cap iterations at N (default 1000)."});
    s += entry("/loop --interval=DUR <prompt>", {"Space iterations apart by DUR."});
    s += entry("/loop stop <id>", {"Stop a running loop manually."});
    s += entry("/loop clear all", {"Remove ALL loop tasks (no undo)."});
    s += "\nExamples:\n";
    for (const char* ex : {"/loop babysit the deploy until it's done", "/loop --max=20 run the smoke tests",
                           "/loop --interval=5m --max=12 check for new errors in /var/log/app.log",
                           "/loop stop task_abcd"}) {
      s += std::string("  ") + ex + "\n";
    }
    s +=
        "\nStop sentinel: the model must include [LOOP-DONE] anywhere in its final\n"
        "assistant message to end the loop. The final text is scanned after each\n"
        "iteration completes.";
    return Fenced(s);
  }();
  return text;
}

Result AddUsageError(const std::string& problem) {
  return Out("[error] /schedule add: " + problem + "\n\n" + ScheduleAddUsage());
}

// The task's next fire as the list shows it.
std::string NextText(const Task& t, scheduler::TimePoint now) {
  // A default-constructed time point means that no fire is planned.
  if (!t.enabled || t.next_fire_at == scheduler::TimePoint{}) return "-";
  const auto until = t.next_fire_at - now;
  // Rounded to whole seconds, halves away from zero.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(until);
  // The cast cuts toward zero, so rem has the sign of until. 89.6s gives 89 and 0.6, which becomes
  // 90; -0.6s gives 0 and -0.6, which becomes -1 and reads "due now"; -0.4s stays 0 and is still
  // shown as a time ahead.
  const auto rem = until - secs;
  if (rem >= std::chrono::milliseconds(500)) secs += std::chrono::seconds(1);
  if (rem <= -std::chrono::milliseconds(500)) secs -= std::chrono::seconds(1);
  if (secs.count() < 0) return "due now";
  return "in " + scheduler::FormatDuration(secs);
}

// The session a task this front end takes over is bound to: the protocol
// session, else the agent's.
std::string OwnerOf(const slash::Handler& h) { return h.session_key.empty() ? SessionOf(h) : h.session_key; }

// Binds the task to this front end's session before it is switched on, so
// that no check finds it on for the session it had: in the REPL a task of a
// session that is not the user's is never fired, and the protocol server
// fires a task only in its own session. An unknown id is no error here.
errs::Status TakeOver(const slash::Handler& h, scheduler::Scheduler& s, const std::string& id) {
  const std::string session = OwnerOf(h);
  // With no session known there is nothing to bind to; the task keeps the session it has and the
  // caller goes on to its next step.
  if (session.empty()) return {};
  return s.Rebind(id, session);
}

// usage_cmd is the main name of the command, so the usage text for "rm" or "delete" says "del".
// The id is the whole rest of the line: "del a b" looks for a task named "a b".
Result IdCommand(const std::string& id, const char* usage_cmd, const std::function<Result(const std::string&)>& fn) {
  if (id.empty()) {
    return Out(Fenced(fmt::format("[error] /schedule {0} <id>\n  example: /schedule {0} task_abcd", usage_cmd)));
  }
  return fn(id);
}

}  // namespace

// Cuts at the first space or tab and trims both parts, but keeps the spacing inside the rest:
// "once  1day  run it" gives "once" and "1day  run it". Callers apply it again to the rest to take
// off the next word.
std::pair<std::string, std::string> SplitFirstField(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return {"", ""};
  const size_t cut = t.find_first_of(" \t");
  if (cut == std::string::npos) return {t, ""};
  return {t.substr(0, cut), Trim(std::string_view(t).substr(cut))};
}

// Returns the cleaned prompt and a problem, of which exactly one is non-empty. command only serves
// the wording of the messages.
std::pair<std::string, std::string> ValidateAndCleanPromptBody(std::string_view command, std::string_view prompt) {
  std::string p = Trim(prompt);
  if (p.empty()) return {"", "prompt is empty"};
  // Matching quotes are the user's override: they are taken off and the checks below are skipped,
  // so "stop" in quotes is accepted as a prompt. The size test keeps a single quote character from
  // counting as both the opening and the closing one.
  if (p.size() >= 2 && ((p.front() == '"' && p.back() == '"') || (p.front() == '\'' && p.back() == '\''))) {
    std::string inner = Trim(std::string_view(p).substr(1, p.size() - 2));
    if (inner.empty()) return {"", "quoted prompt is empty"};
    return {inner, ""};
  }
  if (p.front() == '/') {
    return {"", fmt::format("prompt cannot start with '/' — slash commands aren't valid {} bodies. Wrap in quotes to "
                            "override.",
                            command)};
  }
  const std::string first = SplitFirstField(p).first;
  // Compared in lower case, so a capital letter does not get a command word through; the message
  // shows the word as typed.
  if (slash::IsSubcommandWord(Lower(first))) {
    return {"", fmt::format("first word {} looks like a command, not a prompt. Did you mean {} stop <id>? Wrap in "
                            "quotes to override.",
                            textutil::Quote(first), command)};
  }
  // The length is in bytes and matters only for a single word. "test" is refused, "test it" passes
  // because of its space, and a word of three Chinese characters passes because it takes nine
  // bytes in UTF-8.
  if (p.size() >= 8 || p.find_first_of(" \t") != std::string::npos) return {p, ""};
  return {"", fmt::format("prompt {} looks too short to be a real instruction (single short word). Wrap in quotes to "
                          "override.",
                          textutil::Quote(p))};
}

std::string RenderScheduleList(const scheduler::Scheduler& s, bool all) {
  const auto tasks = s.List();
  if (tasks.empty()) return "scheduler: no tasks (try /schedule add 10m check the build)";
  std::vector<const Task*> enabled, disabled;
  // The groups hold pointers into tasks, which therefore has to stay unchanged until the text is
  // built.
  for (const auto& t : tasks) (t.enabled ? enabled : disabled).push_back(&t);
  std::vector<const Task*> shown;
  size_t hidden = 0;
  if (all) {
    for (const auto& t : tasks) shown.push_back(&t);
  } else {
    shown = enabled;
    // Of the tasks that are off, the last three in the scheduler's order are shown: with five,
    // keep is 3 and hidden is 2. The minimum keeps the subtraction below from reaching before the
    // start when there are fewer.
    const size_t keep = std::min<size_t>(3, disabled.size());
    hidden = disabled.size() - keep;
    shown.insert(shown.end(), disabled.end() - static_cast<std::ptrdiff_t>(keep), disabled.end());
  }
  std::string out;
  // With nothing hidden, the short list holds as many tasks as the full one, so both can use the
  // total.
  if (all || hidden == 0) {
    out = fmt::format("scheduler: {} task(s)\n", tasks.size());
  } else {
    out = fmt::format("scheduler: {} task(s) shown ({} completed hidden — /schedule list all to see)\n", shown.size(),
                      hidden);
  }
  const auto now = std::chrono::system_clock::now();
  for (const Task* t : shown) {
    std::string runs;
    // A limit is shown for loops and for tasks marked no_agent_stop: a loop after 4 of 20 runs
    // shows "4/20". Other tasks show only a count of fires, and nothing before the first.
    if (t->max_runs > 0 && (t->kind == scheduler::kKindLoop || t->no_agent_stop)) {
      runs = fmt::format(" {}/{}", t->runs, t->max_runs);
    } else if (t->runs > 0) {
      runs = fmt::format(" ({} fires)", t->runs);
    }
    // A one-shot task's interval is its delay, not a period.
    const bool once = t->one_shot && t->kind != scheduler::kKindLoop;
    out += fmt::format("  {}  {:<9} {:<3}  {}={:<6} next={:<12}{}{}\n      prompt: {}\n", t->id, t->kind,
                       t->enabled ? "on" : "off", once ? "delay" : "every", IntervalText(t->interval), NextText(*t, now), runs,
                       t->no_agent_stop ? " 🔒no-stop(仅用户可 /schedule del)" : "",
                       scheduler::TruncateText(t->prompt, 80));
    // Only one of the two is printed, and an error hides the last result.
    if (!t->last_error.empty()) {
      out += "      last_error: " + t->last_error + "\n";
    } else if (!t->last_result.empty()) {
      out += "      last_result: " + t->last_result + "\n";
    }
  }
  return Fenced(out);
}

// For "once 10min remind me to commit" the first split yields "once", the second "10min" and the
// prompt. The interval is parsed before the prompt is checked, so a line with both wrong reports
// the interval.
Result HandleScheduleAdd(const slash::Handler& h, const std::string& rest_in) {
  const std::string rest = Trim(rest_in);
  if (rest.empty()) return AddUsageError("missing interval and prompt");
  auto [interval_text, prompt] = SplitFirstField(rest);
  bool once = false;
  if (Lower(interval_text) == "once") {
    once = true;
    // The split result is complete before tie assigns it, so prompt can be both the input and a
    // target.
    std::tie(interval_text, prompt) = SplitFirstField(prompt);
  }
  // Also catches "once 5m", where the second split leaves the prompt empty.
  if (interval_text.empty() || prompt.empty()) return AddUsageError("need both interval and prompt");
  auto interval = scheduler::ParseDuration(interval_text);
  if (!interval) return Out(fmt::format("[error] /schedule add: {}\n\n{}", interval.error().Text(), ScheduleAddUsage()));
  auto [clean, problem] = ValidateAndCleanPromptBody("/schedule add", prompt);
  if (!problem.empty()) return AddUsageError(problem);
  Task t;
  t.kind = scheduler::kKindSchedule;
  t.prompt = clean;
  t.interval = *interval;
  t.one_shot = once;
  t.session_id = SessionOf(h);
  auto id = h.scheduler->Add(t);
  // No usage text here: the line was well formed, and the scheduler itself refused the task.
  if (!id) return Out(fmt::format("[error] /schedule add: {}", id.error().Text()));
  const std::string span = scheduler::FormatDuration(*interval);
  const std::string when = once ? fmt::format("once in {}", span) : fmt::format("every {}", span);
  return Out(Fenced(fmt::format("[ok] {} task {} added ({})\n      prompt: {}", once ? "one-shot" : "recurring", *id,
                                when, scheduler::TruncateText(clean, 80))));
}

// Subcommands are matched exactly as typed, so "List" is unknown, while the words "once" and "all"
// after add and clear may be in either case.
Result HandleSchedule(const slash::Handler& h, const std::string& arg_in) {
  if (!h.scheduler) return Out("[error] scheduler not configured for this transport");
  auto& s = *h.scheduler;
  const std::string arg = Trim(arg_in);
  if (arg.empty()) return Out(ScheduleUsage());
  const auto [sub, rest] = SplitFirstField(arg);
  if (sub == "list") return Out(RenderScheduleList(s, rest == "all" || rest == "--all"));
  if (sub == "add") return HandleScheduleAdd(h, rest);
  if (sub == "del" || sub == "rm" || sub == "delete") {
    return IdCommand(rest, "del", [&](const std::string& id) {
      // The scheduler takes an unknown id quietly; a user who mistyped one
      // must not be told it was deleted.
      if (!s.Get(id)) return Out(fmt::format("[error] /schedule del: task {} not found", id));
      if (auto st = s.Delete(id); !st) return Out(fmt::format("[error] /schedule del: {}", st.error().Text()));
      return Out(fmt::format("[ok] task {} deleted", id));
    });
  }
  if (sub == "run" || sub == "fire") {
    return IdCommand(rest, "run", [&](const std::string& id) {
      // Taken over as enable takes a task over: a task left with a session
      // this front end does not fire would be switched off by the next
      // check instead of running.
      const auto before = s.Get(id);
      auto st = TakeOver(h, s, id);
      if (st) st = s.RunNow(id);
      if (!st) return Out(fmt::format("[error] /schedule run: {}", st.error().Text()));
      const std::string owner = OwnerOf(h);
      // The old session was read before TakeOver, because afterwards it would equal the owner and
      // the note about rebinding could not appear.
      const bool rebound = before && !owner.empty() && before->session_id != owner;
      return Out(fmt::format("[ok] task {} queued for next tick{}", id, rebound ? " (rebound to this session)" : ""));
    });
  }
  if (sub == "disable" || sub == "stop") {
    return IdCommand(rest, "disable", [&](const std::string& id) {
      // Looked up first so that a mistyped id is reported as not found rather than confirmed.
      if (!s.Get(id)) return Out(fmt::format("[error] /schedule disable: task {} not found", id));
      if (auto st = s.Disable(id, "disabled by user"); !st) {
        return Out(fmt::format("[error] /schedule disable: {}", st.error().Text()));
      }
      return Out(fmt::format("[ok] task {} disabled", id));
    });
  }
  if (sub == "enable" || sub == "resume" || sub == "start") {
    return IdCommand(rest, "enable", [&](const std::string& id) {
      // When the rebind fails, Enable is not called, so the task is not switched on under its
      // former session.
      auto st = TakeOver(h, s, id);
      if (st) st = s.Enable(id);
      if (!st) return Out(fmt::format("[error] /schedule enable: {}", st.error().Text()));
      return Out(fmt::format("[ok] task {} re-enabled (rebound to this session, next fire re-armed)", id));
    });
  }
  if (sub == "clear") {
    // The extra word serves as the confirmation, since the deletion cannot be undone; a bare
    // "clear" only explains itself.
    if (Lower(rest) != "all") {
      return Out(Fenced(
          "[error] /schedule clear all\n  Removes ALL scheduled tasks across this session. No undo.\n  example: "
          "/schedule clear all"));
    }
    int cleared = 0;
    for (const auto& t : s.List()) {
      if (s.Delete(t.id)) ++cleared;
    }
    if (cleared == 0) return Out("[ok] no scheduled tasks to clear");
    Result r = Out(fmt::format("[ok] cleared {} task(s)；并取消在跑回合/定时触发、终止后台任务（回到 idle）", cleared));
    // This function only deletes the tasks. Ending what runs now is requested through the action,
    // which the caller has to carry out, and it is left unset when nothing was deleted.
    r.action = slash::Action::kInterrupt;
    return r;
  }
  return Out(fmt::format("[error] unknown subcommand {}\n\n{}", textutil::Quote(sub), ScheduleUsage()));
}

// "stop" and "clear" count as subcommands only as the first word. Anything else is a new loop:
// flags, then a prompt, then a check that no other loop is running, and only then the Add.
Result HandleLoop(const slash::Handler& h, const std::string& arg_in) {
  if (!h.scheduler) return Out("[error] scheduler not configured for this transport");
  auto& s = *h.scheduler;
  const std::string arg = Trim(arg_in);
  if (arg.empty()) return Out(LoopUsage());
  const auto [first, rest] = SplitFirstField(arg);
  if (first == "stop") {
    if (rest.empty()) return Out("[error] /loop stop <id>");
    if (!s.Get(rest)) return Out(fmt::format("[error] /loop stop: task {} not found", rest));
    // Disabled, not deleted: the task stays in the list with this text as the reason.
    if (auto st = s.Disable(rest, "stopped by /loop stop"); !st) {
      return Out(fmt::format("[error] /loop stop: {}", st.error().Text()));
    }
    return Out(fmt::format("[ok] loop {} stopped", rest));
  }
  if (first == "clear") {
    if (Lower(rest) != "all") {
      return Out(Fenced("[error] /loop clear all\n  Removes ALL loop tasks. No undo.\n  example: /loop clear all"));
    }
    int cleared = 0;
    for (const auto& t : s.List()) {
      // The kind is tested first, so tasks made by /schedule are not touched.
      if (t.kind == scheduler::kKindLoop && s.Delete(t.id)) ++cleared;
    }
    if (cleared == 0) return Out("[ok] no loop tasks to clear");
    return Out(fmt::format("[ok] cleared {} loop task(s)", cleared));
  }

  const auto words = textutil::Fields(arg);
  size_t i = 0;
  int64_t max_runs = 0;
  scheduler::Duration interval{0};
  // Flags count only ahead of the prompt: in "--max=20 run the smoke tests" the scan stops at
  // "run", and a later "--x" would belong to the prompt. When a flag is repeated, the last value
  // wins.
  for (; i < words.size() && words[i].starts_with("--"); ++i) {
    const std::string body = words[i].substr(2);
    // Only the first '=' separates, so "--max=5=6" has the value "5=6", which the number check
    // below refuses.
    const size_t eq = body.find('=');
    if (eq == std::string::npos) {
      return Out(fmt::format("[error] /loop: flag {} needs --name=value form", textutil::Quote(words[i])));
    }
    const std::string name = body.substr(0, eq), value = body.substr(eq + 1);
    if (name == "max") {
      char* end = nullptr;
      // strtoll reports overflow through errno but does not reset it on success, so an older error
      // would otherwise be taken for this one.
      errno = 0;
      const long long n = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
      // The whole value must be the number. "12x" ends early, twenty nines overflow and set errno,
      // "+5" is accepted, and "-3" is a whole number that the test for a positive value turns
      // away.
      const bool whole = !value.empty() && end == value.c_str() + value.size() && errno == 0 &&
                         (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '+' || value[0] == '-');
      if (!whole || n <= 0) {
        return Out(fmt::format("[error] /loop: --max needs a positive integer, got {}", textutil::Quote(value)));
      }
      max_runs = n;
    } else if (name == "interval") {
      auto d = scheduler::ParseDuration(value);
      if (!d) return Out(fmt::format("[error] /loop: --interval: {}", d.error().Text()));
      interval = *d;
    } else {
      return Out(fmt::format("[error] /loop: unknown flag --{} (try --max=N --interval=DUR)", name));
    }
  }
  // Picks up where the flag scan stopped. The words are joined by single spaces, so runs of blanks
  // in the typed prompt shrink to one, even inside quotes.
  std::string prompt;
  for (; i < words.size(); ++i) {
    if (!prompt.empty()) prompt += " ";
    prompt += words[i];
  }
  if (prompt.empty()) return Out("[error] /loop: prompt is empty after flag parsing");
  auto [clean, problem] = ValidateAndCleanPromptBody("/loop", prompt);
  if (!problem.empty()) return Out("[error] /loop: " + problem);

  const std::string sid = SessionOf(h);
  // One running loop per session; loops that are off do not count. Without a session id the second
  // test is skipped, so any enabled loop blocks a new one.
  for (const auto& t : s.List()) {
    if (!t.enabled || t.kind != scheduler::kKindLoop) continue;
    if (!sid.empty() && t.session_id != sid) continue;
    return Out(fmt::format(
        "[error] /loop: a loop is already running in this session.\n  id:     {}\n  prompt: {}\nStop it first with: "
        "/loop stop {}",
        t.id, scheduler::TruncateText(t.prompt, 80), t.id));
  }
  Task t;
  t.kind = scheduler::kKindLoop;
  t.prompt = clean;
  t.interval = interval;
  t.max_runs = max_runs;
  t.session_id = sid;
  auto id = s.Add(t);
  if (!id) return Out(fmt::format("[error] /loop: {}", id.error().Text()));
  // Without --max the task goes to the scheduler with max_runs 0, and the reply names the default
  // in its place.
  const std::string max_text =
      max_runs > 0 ? std::to_string(max_runs) : std::to_string(scheduler::kLoopDefaultMaxRuns) + " (default)";
  return Out(Fenced(fmt::format(
      "[ok] loop {} started\n      max iterations: {}\n      spacing: {}\n      stop with /loop stop {} or have the "
      "model emit {} in its reply\n      prompt: {}",
      *id, max_text, interval.count() != 0 ? scheduler::FormatDuration(interval) : "back-to-back", *id,
      scheduler::kLoopDoneSentinel, scheduler::TruncateText(clean, 200))));
}

// Goes over the tasks of all sessions and both kinds. The tasks are kept and can be enabled again;
// those already off keep their reason and are not counted.
int StopAll(scheduler::Scheduler& s) {
  int n = 0;
  for (const auto& t : s.List()) {
    if (t.enabled && s.Disable(t.id, "stopped by /stop")) ++n;
  }
  return n;
}

void Install(slash::Services& services, std::shared_ptr<scheduler::Scheduler> s) {
  services.schedule = HandleSchedule;
  services.loop = HandleLoop;
  // The callback holds its own shared_ptr, so the scheduler lives at least as long as the callback
  // does. Without a scheduler stop_scheduled is left as it was, and the two handlers answer that
  // none is configured if their Handler has none either.
  if (s) services.stop_scheduled = [s] { return StopAll(*s); };
}

}  // namespace pelmo::schedcmd
