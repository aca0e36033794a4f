#include "pkg/tools/shell/bash_tool.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/shell/command_common.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_shell_resources.h"

namespace pelmo::tools::builtin {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The longest time-out a background window accepts; larger values are
// clamped so that no time computation overflows.
constexpr int64_t kMaxTimeoutSeconds = 1'000'000'000;

struct DestructiveRule {
  const char* name;
  const RE2* pattern;
};

// The patterns of the first and fifth rows, built from one notion of a
// command's words: split by blanks (a backslash before a line break is one,
// as the shell joins the lines), never by a line break or by what ends a
// command for the shell (";", "&", "|", a parenthesis, a backquote), a quoted
// part belonging to its word.
struct WordPatterns {
  std::string sep = R"((?:[ \t]|\\\n)+)";
  std::string word = R"re((?:"[^"]*"|'[^']*'|[^\s;&|`()"'])+)re";
  std::string words = "(?:" + sep + word + ")*?";
  std::string end = R"((?:\s|$|[;&|)`]))";
};

// rm with a recursive or forcing option among its words (-rf, -r -f, -Rfv,
// --recursive, --force), and among them a target whose loss is a disaster:
// the root, the home folder (~, $HOME, ${HOME}), the working folder or its
// parent, all of one (*), a system folder; each also with "/", "/*" or "/.*"
// after it, quoted or not ("$HOME", "$HOME"/*, ~/, ~/.*). A path below one
// ("./build", "$HOME/.cache") is not such a target.
std::string RmPattern() {
  const WordPatterns w;
  return R"((?i)\brm)" + w.words + w.sep + R"((?:-[a-z]*[rf][a-z]*|--recursive|--force))" + w.words + w.sep +
         R"(["']?(?:/|~|\.|\.\.|\*|\$home|\$\{home\}|/etc|/usr|/var|/bin|/sbin|/lib|/boot)(?:/?\*|/\.\*|/)?["']?)" +
         R"((?:/\.?\*|/)?)" + w.end;
}

// git push with a forcing option (--force, --force-with-lease, -f alone or
// among other letters) or a "+" refspec among its words, also after git's
// own options (git -C dir push, git -c k=v push, git --no-pager push).
std::string PushPattern() {
  const WordPatterns w;
  const std::string git_option = "(?:-c" + w.sep + w.word +
                                 "|--(?:git-dir|work-tree|namespace|exec-path|config-env|super-prefix)" + w.sep +
                                 w.word + "|-" + w.word + ")";
  return R"((?i)\bgit(?:)" + w.sep + git_option + ")*?" + w.sep + "push" + w.words + w.sep +
         R"((?:(?:--force(?:-with-lease|-if-includes)?|-[a-z]*f[a-z]*)(?:=|)" + w.end + R"()|\+)" + w.word + ")";
}

const std::vector<DestructiveRule>& DestructiveRules() {
  static const auto* rules = [] {
    const std::array<std::pair<const char*, std::string>, 12> table = {{
        {"rm -rf <catastrophic-target>", RmPattern()},
        {"git reset --hard", R"((?i)\bgit\s+reset\s+--hard\b)"},
        {"git clean -f[d]", R"((?i)\bgit\s+clean\s+-[fdx]+\b)"},
        {"git checkout -- .", R"((?i)\bgit\s+checkout\s+--\s+\.(\s|$))"},
        {"git push --force / -f", PushPattern()},
        {"DROP TABLE", R"((?i)\bdrop\s+table\b)"},
        {"DROP DATABASE", R"((?i)\bdrop\s+database\b)"},
        {"TRUNCATE TABLE", R"((?i)\btruncate\s+table\b)"},
        {"redirect to block device", R"((?i)>\s*/dev/(sd|nvme|hd|disk|loop|mmcblk))"},
        {"dd to block device", R"((?i)\bdd\s+([^|;]*\s)?of=/dev/(sd|nvme|hd|disk|loop|mmcblk))"},
        {"mkfs", R"((?i)\bmkfs(\.[a-z0-9]+)?\b)"},
        {"format <drive>:", R"((?i)\bformat\s+[a-z]:)"},
    }};
    auto* out = new std::vector<DestructiveRule>();
    for (const auto& [name, pattern] : table) out->push_back({name, new RE2(pattern)});
    return out;
  }();
  return *rules;
}
// Compiled when the program starts, not on the first call.
[[maybe_unused]] const auto& kRulesAtStartup = DestructiveRules();

nanoseconds Seconds(int64_t s) { return seconds(std::min(s, kMaxTimeoutSeconds)); }

int64_t WholeSeconds(nanoseconds d) { return std::chrono::duration_cast<seconds>(d).count(); }

std::string BlockedText(const std::string& rule) {
  return fmt::format(
      "[DESTRUCTIVE COMMAND BLOCKED] pattern matched: {}\n"
      "Before retrying, verify:\n"
      "  1. The target path/object is exactly what you intend.\n"
      "  2. The operation is recoverable (git-tracked, backed up, or test data).\n"
      "  3. No uncommitted changes will be lost.\n"
      "If all checks pass, resubmit with confirm_destructive=true.",
      textutil::Quote(rule));
}

Result FormatNormalResult(const terminal::RunResult& r) {
  std::string text = fmt::format("exit_code={} duration={}", r.exit_code, MillisDuration(r.duration));
  if (!r.stdout_text.empty() || !r.stderr_text.empty()) {
    text += "\n--- stdout ---\n";
    text += r.stdout_text;
    if (!r.stderr_text.empty()) {
      text += "\n--- stderr ---\n";
      text += r.stderr_text;
    }
  } else {
    text += "\n(no output)";
  }
  Result res = r.exit_code != 0 ? ErrorResult(std::move(text)) : TextResult(std::move(text));
  res.truncated = r.truncated;
  return res;
}

// A command the user interrupted (Ctrl+C, /stop, a cancelled request) was
// ended with its whole process group; nothing of it runs on.
Result InterruptedResult(std::string_view out, std::string_view err) {
  std::string text = "[interrupted] the command was stopped before it finished: it and its whole process group "
                     "were ended, nothing was left running in the background.";
  if (!out.empty() || !err.empty()) {
    text += "\n--- partial output (may be incomplete) ---\n";
    text += out;
  }
  if (!err.empty()) {
    text += "\n--- partial stderr ---\n";
    text += err;
  }
  return ErrorResult(std::move(text));
}

}  // namespace

std::string CheckDestructiveCommand(std::string_view command) {
  re2::StringPiece text(command.data(), command.size());
  for (const auto& rule : DestructiveRules()) {
    if (RE2::PartialMatch(text, *rule.pattern)) return rule.name;
  }
  return "";
}

std::optional<Result> HoldDestructiveCommand(const kit::Context& ctx, std::string_view command, bool confirmed) {
  if (confirmed || PermissionApproved(ctx)) return std::nullopt;
  std::string rule = CheckDestructiveCommand(command);
  if (rule.empty()) return std::nullopt;
  return ErrorResult(BlockedText(rule));
}

BashTool::BashTool(std::shared_ptr<terminal::Driver> driver, nanoseconds default_timeout)
    : driver_(std::move(driver)), default_timeout_(default_timeout) {}

std::shared_ptr<BashTool> NewBashTool(std::shared_ptr<terminal::Driver> driver) {
  return std::make_shared<BashTool>(std::move(driver), seconds(60));
}

BashTool& BashTool::WithBackgroundPromote(std::shared_ptr<terminal::BackgroundDriver> bg_driver,
                                          std::shared_ptr<bgtask::Registry> bg_reg) {
  bg_driver_ = std::move(bg_driver);
  bg_reg_ = std::move(bg_reg);
  return *this;
}

std::string BashTool::Description() const { return ToolDescription(shell_res::Resource, "bash"); }

std::string BashTool::InputSchema() const {
  return ToolInputSchema(shell_res::Resource, bg_driver_ ? "bash_with_background" : "bash");
}

errs::Result<Result> BashTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string command, cwd;
  int64_t timeout_seconds = 0;
  bool confirm = false;
  ArgDecoder args(input);
  args.Field("command", &command)
      .Field("cwd", &cwd)
      .Field("timeout_seconds", &timeout_seconds)
      .Field("confirm_destructive", &confirm);
  if (!args.ok()) return args.InvalidArgs();

  command = std::string(textutil::TrimSpace(command));
  if (command.empty()) return ErrorResult("command required");

  if (auto held = HoldDestructiveCommand(ctx, command, confirm)) return std::move(*held);

  const std::string dir = cwd.empty() ? env.cwd : cwd;
  const nanoseconds timeout = timeout_seconds > 0 ? Seconds(timeout_seconds) : default_timeout_;

  if (!bg_driver_) {
    if (timeout > seconds(kBashSyncCapSeconds)) {
      return ErrorResult(fmt::format(
          "timeout_seconds={} exceeds the safe sync cap ({}s) for this environment — tessmux (BackgroundDriver) is "
          "not wired so there is no way to promote a long command to background without killing it. Use "
          "bash_background_start for jobs >{}s.",
          timeout_seconds, kBashSyncCapSeconds, kBashSyncCapSeconds));
    }
    return RunNative(ctx, command, dir, timeout);
  }
  if (bg_reg_) return RunBackground(ctx, command, dir, timeout, env.session_id);
  return RunNative(ctx, command, dir, timeout);
}

Result BashTool::RunNative(const kit::Context& ctx, const std::string& command, const std::string& cwd,
                           nanoseconds timeout) const {
  if (!driver_) return ErrorResult("exec: no command driver configured");
  terminal::RunOpts opts;
  opts.cwd = cwd;
  opts.timeout = timeout;
  auto ran = driver_->Run(ctx, command, opts);
  if (!ran) return ErrorResult("exec: " + ran.error().Text());
  const terminal::RunResult& r = *ran;
  if (!r.timed_out) return FormatNormalResult(r);
  // The driver says timed_out for a caller's cancellation too; only the run's
  // own time limit is a time-out.
  if (auto why = ctx.Err(); why && errs::Is(*why, errs::kCanceled)) {
    Result res = InterruptedResult(r.stdout_text, r.stderr_text);
    res.truncated = r.truncated;
    return res;
  }

  std::string text = fmt::format(
      "command exceeded timeout ({}s) and was killed. No background driver available to promote it.\n",
      WholeSeconds(timeout));
  text += DaemonTimeoutHint("bash");
  text += "\n";
  if (!r.stdout_text.empty() || !r.stderr_text.empty()) {
    text += "\n--- partial output (may be incomplete) ---\n";
    text += r.stdout_text;
  }
  if (!r.stderr_text.empty()) {
    text += "\n--- partial stderr ---\n";
    text += r.stderr_text;
  }
  Result res = ErrorResult(std::move(text));
  res.truncated = r.truncated;
  return res;
}

Result BashTool::RunBackground(const kit::Context& ctx, const std::string& command, const std::string& cwd,
                               nanoseconds timeout, const std::string& session_id) const {
  terminal::RunOpts opts;
  opts.cwd = cwd;
  opts.timeout = timeout;
  terminal::BackgroundStart started = bg_driver_->StartBackground(ctx, command, opts);
  if (started.error) return ErrorResult("bash start: " + started.error->Text());

  // The driver hands back the last lines: the model is told how many came
  // before them, and where they can be read.
  const std::string output = WithLeftOutNote(TrimTrailingNewlines(started.output), started.left_out);
  if (started.interrupted) return InterruptedResult(output, "");
  if (started.task_id.empty()) {
    if (!started.exit_code) return TextResult(output.empty() ? "(no output)" : output);
    // The driver saw how it ended: report it as a synchronous run does, so
    // that a quick failure is not taken for a success. Its stdout and stderr
    // arrive as one stream.
    std::string text = fmt::format("exit_code={} duration={}", *started.exit_code,
                                   MillisDuration(started.duration.value_or(nanoseconds::zero())));
    text += output.empty() ? "\n(no output)" : "\n--- output ---\n" + output;
    return *started.exit_code != 0 ? ErrorResult(std::move(text)) : TextResult(std::move(text));
  }

  bgtask::Task task;
  task.id = started.task_id;
  task.command = command;
  task.cwd = cwd;
  task.started_at = std::chrono::system_clock::now();
  task.status = bgtask::Status::kRunning;
  task.kind = bgtask::kKindBash;
  task.session_id = session_id;
  bg_reg_->Register(std::move(task));

  std::string text = fmt::format(
      "[promoted to background after {}s — still running]\ntask_id={}\n\n"
      "Use bash_background_query(task_id={}) to poll progress or fetch the final output, bash_background_kill to "
      "stop it. The command lives in tessmux's session — independent of this turn.\n",
      WholeSeconds(timeout), started.task_id, textutil::Quote(started.task_id));
  if (!output.empty()) {
    text += "\n--- partial output captured during the sync window ---\n";
    text += output;
  }
  return TextResult(std::move(text));
}

}  // namespace pelmo::tools::builtin
