#include "pkg/terminal/tessmux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/platform/system.h"
#include "pkg/terminal/native.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::terminal {
namespace {

constexpr int kReadLines = 200;
// The longest a start, a kill or a read of our own (not the caller's) may
// take; a kill waits up to 10 s for the job's group to go.
constexpr auto kCallBound = std::chrono::seconds(30);
constexpr std::string_view kExitedPrefix = "[process exited";

// One tessmux client call. error is set when it could not start or ended
// with a non-zero status; out is stdout (with stderr when merged).
struct Call {
  std::string out;
  std::optional<errs::Error> error;
};

Call RunTessmux(const kit::Context& ctx, const std::string& binary, std::vector<std::string> args, bool merge) {
  platform::Command cmd;
  cmd.argv.push_back(binary);
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.merge_stderr = merge;
  cmd.output_cap = 4 << 20;
  Call c;
  auto ran = platform::Run(ctx, cmd);
  if (!ran) {
    c.error = ran.error();
    return c;
  }
  c.out = std::move(ran->out);
  if (ran->canceled || ran->timed_out) {
    c.error = errs::Errorf("{}", ran->timed_out ? "context deadline exceeded" : "context canceled");
  } else if (ran->term_signal != 0) {
    c.error = errs::Errorf("signal: {}", ran->term_signal);
  } else if (ran->exit_code != 0) {
    c.error = errs::Errorf("exit status {}", ran->exit_code);
  }
  return c;
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool IsStatusLine(std::string_view line) {
  for (std::string_view tag : {"[OK]", "[ERR]", "[WARN]", "[INFO]"}) {
    if (line == tag) return true;
    if (line.size() > tag.size() && line.substr(0, tag.size()) == tag && line[tag.size()] == ' ') return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

ShellInvocation ShellFor(const std::shared_ptr<Driver>& fallback, std::string_view shell, std::string_view command) {
  if (const auto* native = dynamic_cast<const NativeDriver*>(fallback.get())) return native->PickShell(shell, command);
  return NativeDriver("", "").PickShell(shell, command);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A finished wait: the exit code and run time when the job has exited,
// else the job id to follow it in the background.
BackgroundStart WaitEnded(BackgroundStart res, const std::string& id, bool answered, std::string_view wait_answer) {
  if (answered && wait_answer.rfind(kExitedPrefix, 0) == 0) {
    if (auto info = ParseExitLine(wait_answer)) {
      res.exit_code = info->exit_code;
      res.duration = info->duration;
    }
    return res;
  }
  res.task_id = id;
  return res;
}

}  // namespace

bool IsSessionGoneError(std::string_view error_text) {
  const std::string lower = textutil::ToLowerASCII(error_text);
  return Contains(lower, "session not found") || Contains(lower, "task not found") ||
         Contains(lower, "session may have exited");
}

bool IsBackgroundJobId(std::string_view id) { return id.rfind("sess_", 0) == 0 || id.rfind("task_", 0) == 0; }

TessmuxDriver::TessmuxDriver(std::string binary_path, std::shared_ptr<Driver> fallback)
    : binary_path_(std::move(binary_path)), fallback_(std::move(fallback)) {}

errs::Result<RunResult> TessmuxDriver::Run(const kit::Context& ctx, std::string_view command,
                                           const RunOpts& opts) const {
  if (fallback_) return fallback_->Run(ctx, command, opts);
  return NativeDriver("", "").Run(ctx, command, opts);
}

BackgroundStart TessmuxDriver::StartBackground(const kit::Context& ctx, std::string_view command,
                                               const RunOpts& opts) const {
  ShellInvocation inv = ShellFor(fallback_, opts.shell, command);
  const int64_t wait_s = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.timeout).count());
  // One tessmux call starts, waits and reads (a process start each costs
  // more than most short commands take). An interrupt before it is handled
  // by the three-call path below, which starts the job before it looks.
  if (!ctx.Done()) {
    std::vector<std::string> args = {"run", "--timeout", std::to_string(wait_s), "--tail", std::to_string(kReadLines)};
    if (!opts.cwd.empty()) {
      args.push_back("--cwd");
      args.push_back(opts.cwd);
    }
    args.push_back("--");
    args.push_back(inv.program);
    args.insert(args.end(), inv.args.begin(), inv.args.end());
    Call ran = RunTessmux(ctx, binary_path_, std::move(args), false);
    constexpr std::string_view kRunPrefix = "[RUN] ";
    if (ran.out.rfind(kRunPrefix, 0) == 0) {
      const size_t id_end = ran.out.find('\n');
      const std::string id(textutil::TrimSpace(ran.out.substr(kRunPrefix.size(), id_end - kRunPrefix.size())));
      BackgroundStart res;
      if (ctx.Done() || id_end == std::string::npos) return EndInterrupted(id);
      const size_t line_end = ran.out.find('\n', id_end + 1);
      const std::string_view wait_answer =
          textutil::TrimSpace(std::string_view(ran.out).substr(id_end + 1, line_end - (id_end + 1)));
      if (line_end != std::string::npos) {
        // After the wait's line: status lines about the read (or none), an
        // empty line, then the payload as it is.
        const std::string_view rest = std::string_view(ran.out).substr(line_end + 1);
        res.left_out = ParseLeftOut(rest);
        res.output =
            TrimTrailingNewlines(rest.starts_with('\n') ? std::string(rest.substr(1)) : StripTessmuxPrefix(rest));
      }
      return WaitEnded(std::move(res), id, !ran.error, wait_answer);
    }
    // Anything else (a start that failed, a tessmux without the run verb)
    // goes the long way, which words every failure as it always has. A
    // failed run started no job.
    if (ctx.Done()) {
      BackgroundStart res;
      res.interrupted = true;
      return res;
    }
  }
  return StartBackgroundInSteps(ctx, inv, opts, wait_s);
}

BackgroundStart TessmuxDriver::EndInterrupted(const std::string& id) const {
  BackgroundStart res;
  // Interrupted: whoever stopped the call wants the command stopped, not
  // promoted. The kill and the last read run on a context of their own.
  auto [end_ctx, end_cancel] = kit::WithTimeout(kit::Context::Background(), kCallBound);
  if (auto killed = KillBackground(end_ctx, id); !killed && !IsSessionGoneError(killed.error().Text())) {
    res.error = errs::Errorf("tessmux start: interrupted, and the job {} could not be ended: {}", id,
                             killed.error().Text());
  }
  Call read = RunTessmux(end_ctx, binary_path_, {"read", "--compact", "--tail", std::to_string(kReadLines), id}, false);
  end_cancel();
  if (!read.error) {
    res.output = TrimTrailingNewlines(StripTessmuxPrefix(read.out));
    res.left_out = ParseLeftOut(read.out);
  }
  res.interrupted = true;
  return res;
}

BackgroundStart TessmuxDriver::StartBackgroundInSteps(const kit::Context& ctx, const ShellInvocation& inv,
                                                      const RunOpts& opts, int64_t wait_s) const {
  // Detached: the job gets no tmux session, so a command that ends within
  // its window never waits for a tmux server to start. It outlives us and is
  // queried and killed through tessmux all the same.
  std::vector<std::string> args = {"start", "--quiet", "--detached"};
  if (!opts.cwd.empty()) {
    args.push_back("--cwd");
    args.push_back(opts.cwd);
  }
  args.push_back(inv.program);
  args.insert(args.end(), inv.args.begin(), inv.args.end());

  BackgroundStart res;
  // The start verb is short and not cut by the caller: a start killed half
  // way could leave a job running whose id nobody learnt. An interrupt is
  // seen right after it.
  auto [start_ctx, start_cancel] = kit::WithTimeout(kit::Context::Background(), kCallBound);
  Call started = RunTessmux(start_ctx, binary_path_, std::move(args), false);
  start_cancel();
  if (started.error) {
    res.output = started.out;
    res.error = errs::Errorf("tessmux start: {} (output: {})", started.error->Text(), started.out);
    return res;
  }
  const std::string id(textutil::TrimSpace(StripTessmuxPrefix(started.out)));
  if (id.rfind("sess_", 0) != 0) {
    res.output = started.out;
    res.error = errs::Errorf("tessmux start: unexpected output {}", textutil::Quote(id));
    return res;
  }

  Call waited = ctx.Done() ? Call{} : RunTessmux(ctx, binary_path_, {"wait", id, "--timeout", std::to_string(wait_s)}, true);
  if (ctx.Done()) return EndInterrupted(id);
  Call read = RunTessmux(ctx, binary_path_, {"read", "--compact", "--tail", std::to_string(kReadLines), id}, false);
  if (!read.error) {
    res.output = TrimTrailingNewlines(StripTessmuxPrefix(read.out));
    res.left_out = ParseLeftOut(read.out);
  }

  return WaitEnded(std::move(res), id, !waited.error, textutil::TrimSpace(waited.out));
}

BackgroundQuery TessmuxDriver::QueryBackground(const kit::Context& ctx, std::string_view task_id, int tail_lines,
                                               int wait_seconds) const {
  BackgroundQuery q;
  const std::string id(task_id);
  if (id.rfind("task_", 0) == 0) {
    std::vector<std::string> args = {"query", id};
    if (wait_seconds > 0) {
      args.push_back("--wait");
      args.push_back(std::to_string(wait_seconds));
    }
    if (tail_lines > 0) {
      args.push_back("--tail");
      args.push_back(std::to_string(tail_lines));
    }
    Call c = RunTessmux(ctx, binary_path_, std::move(args), true);
    if (c.error) {
      q.status = "error";
      q.output = std::string(textutil::TrimSpace(c.out));
      q.error = errs::Error::Wrap("tessmux query", *c.error);
      return q;
    }
    q.output = StripTessmuxPrefix(c.out);
    q.status = q.output.empty() ? "running" : "ok";
    return q;
  }
  if (id.rfind("sess_", 0) != 0) {
    q.error = errs::Errorf("invalid task_id {} (expected sess_xxx or task_xxx)", textutil::Quote(id));
    return q;
  }

  // A session: its state never comes from a failed call. A tessmux that is
  // missing, broken or restarted, or a session it lost, says nothing about
  // whether the job ended: "unknown", and the caller keeps it running.
  if (wait_seconds > 0) {
    Call w = RunTessmux(ctx, binary_path_, {"wait", id, "--timeout", std::to_string(wait_seconds)}, true);
    const std::string_view answer = textutil::TrimSpace(w.out);
    if (!w.error && answer.rfind(kExitedPrefix, 0) == 0) {
      auto info = ParseExitLine(answer);
      q.exit_code = info ? info->exit_code : std::nullopt;
      q.status = q.exit_code && *q.exit_code != 0 ? "error" : "ok";
    } else if (w.error) {
      q.status = "unknown";
    } else {
      q.status = "running";
    }
  } else {
    Call l = RunTessmux(ctx, binary_path_, {"list"}, false);
    q.status = l.error ? "unknown" : ParseSessionStatusFromList(l.out, id);
  }
  const int lines = tail_lines > 0 ? tail_lines : kReadLines;
  Call r = RunTessmux(ctx, binary_path_, {"read", "--compact", "--tail", std::to_string(lines), id}, false);
  if (!r.error) {
    q.output = TrimTrailingNewlines(StripTessmuxPrefix(r.out));
    q.left_out = ParseLeftOut(r.out);
  }
  return q;
}

errs::Status TessmuxDriver::KillBackground(const kit::Context& ctx, std::string_view task_id) const {
  const std::string id(task_id);
  if (!IsBackgroundJobId(id)) {
    return errs::Fail(errs::Errorf("invalid id {} (expected sess_xxx or task_xxx)", textutil::Quote(id)));
  }
  Call c = RunTessmux(ctx, binary_path_, {"kill", id}, true);
  if (c.error) {
    return errs::Fail(
        errs::Errorf("tessmux kill: {} (output: {})", c.error->Text(), std::string(textutil::TrimSpace(c.out))));
  }
  return {};
}

std::string StripTessmuxPrefix(std::string_view answer) {
  if (answer.empty() || answer[0] != '[') return std::string(answer);
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t nl = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return nl == std::string_view::npos ? std::string() : std::string(answer.substr(nl + 1));
    if (!IsStatusLine(line)) return std::string(answer);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "";
}

LeftOut ParseLeftOut(std::string_view answer) {
  constexpr std::string_view kCount = "[INFO] earlier lines left out: ";
  constexpr std::string_view kBytes = "[INFO] earlier output left out: ";
  constexpr std::string_view kPath = "; full output: ";
  // A number at the start of rest, which moves past it.
  const auto number = [](std::string_view& rest) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return n;
  };
  const auto skip = [](std::string_view& rest, std::string_view word) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    return true;
  };
  LeftOut out;
  size_t pos = 0;
  while (pos < answer.size()) {
    const size_t nl = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the header counts: the payload starts after an empty line, or
    // at the first line that is no status line.
    if (line.empty() || !IsStatusLine(line)) break;
    std::string_view rest = line;
    LeftOut said;
    if (skip(rest, kCount)) {
      said.lines = number(rest).value_or(0);
    } else if (skip(rest, kBytes)) {
      said.bytes = number(rest).value_or(0);
      if (said.bytes > 0 && !skip(rest, " bytes")) said.bytes = 0;
      if (said.bytes > 0 && skip(rest, " and the ")) {
        said.lines = number(rest).value_or(0);
        if (!skip(rest, " lines after them")) said = {};
      }
    }
    if (said.lines > 0 || said.bytes > 0) {
      if (skip(rest, kPath)) said.full_output = std::string(rest);
      return said;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string ParseSessionStatusFromList(std::string_view list, std::string_view id) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    std::string_view line = list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (Contains(line, id)) {
      const std::string lower = textutil::ToLowerASCII(line);
      if (Contains(lower, "lost") || Contains(lower, "unknown")) return "unknown";
      if (Contains(lower, "killed") || Contains(lower, "failed")) return "error";
      if (Contains(lower, "exited") || Contains(lower, "done") || Contains(lower, "completed")) return "ok";
      if (Contains(lower, "running")) return "running";
      return "ok";
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "unknown";
}

std::optional<ExitInfo> ParseExitLine(std::string_view answer) {
  answer = textutil::TrimSpace(answer);
  if (answer.rfind(kExitedPrefix, 0) != 0) return std::nullopt;
  ExitInfo info;
  auto number_after = [&](std::string_view key) -> std::optional<int> {
    auto at = answer.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* start = answer.data() + at + key.size();
    char* end = nullptr;
    long v = std::strtol(start, &end, 10);
    if (end == start) return std::nullopt;
    return static_cast<int>(v);
  };
  if (auto code = number_after("with code ")) {
    info.exit_code = *code;
  } else if (number_after("on signal ")) {
    info.exit_code = -1;
  }
  if (auto at = answer.find(" after "); at != std::string_view::npos) {
    std::string_view d = answer.substr(at + 7);
    if (auto close = d.find(']'); close != std::string_view::npos) d = d.substr(0, close);
    if (auto parsed = textutil::ParseDuration(d)) info.duration = *parsed;
  }
  return info;
}

std::string DetectTessmux() {
  for (const char* name : {"tessmux", "tessmux.exe"}) {
    if (auto found = platform::LookPath(name)) return *found;
  }
  return "";
}

std::string LocateTessmux() {
  if (const char* env = std::getenv("QUILLO_TESSMUX"); env != nullptr && *env != '\0') return env;
  if (auto self = platform::ExecutablePath()) {
    // The tessmux built beside us runs its sessions on tmux: without tmux
    // every start would fail, and with it every bash call.
    const std::string beside = (std::filesystem::path(*self).parent_path() / "tessmux").string();
    if (IsExecutableFile(beside) && platform::LookPath("tmux")) return beside;
  }
  return DetectTessmux();
}

}  // namespace pelmo::terminal
