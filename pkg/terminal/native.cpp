/*
 * Runs a command line in a child shell, waits for it to end and returns its decoded output. A
 * driver is built with a default shell word and a bash path, which may both be empty. Each run
 * turns these and its own options into a program with arguments, then into a platform command with
 * a deadline, environment and output cap. The raw bytes that come back are decoded, cut and
 * marked. Runs only read the driver's two fields, so they need no order among themselves.
 */
#include "pkg/terminal/native.h"

#include <sys/stat.h>

#include "pkg/platform/platform.h"
#include "pkg/platform/process.h"
#include "pkg/terminal/decode.h"
#include "pkg/terminal/shell.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::terminal {
namespace {

using std::chrono::steady_clock;

// Anything that exists and is not a directory passes; stat follows symbolic links.
bool IsRegularFile(std::string_view path) {
  struct stat st {};
  std::string p(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Git Bash runs as a login shell, which is what puts its MSYS tools on PATH.
// A Unix bash already has the user's PATH; as a login shell it would run the
// whole profile (version managers, motd, rehash locks) on every command, so
// it runs as a plain non-interactive shell.
ShellInvocation BashInvocation(const std::string& bash_path, std::string_view command) {
  std::string program = bash_path.empty() ? "bash" : bash_path;
  if (IsGitBashPath(program)) return {program, {"-lc", FixWindowsPaths(command)}, true};
  return {program, {"-c", std::string(command)}, true};
}

ShellInvocation PwshInvocation(std::string_view command) {
  return {"pwsh", {"-NoProfile", "-NonInteractive", "-Command", std::string(command)}, false};
}

ShellInvocation SystemShellInvocation(std::string_view command) {
  return {platform::Current().DefaultShell(), {"-c", std::string(command)}, false};
}

// The stream as text; when it was cut, its first cap bytes (never half a
// character) and the marker.
std::string StreamText(const std::string& bytes, bool truncated, std::string_view marker) {
  std::string text = DecodeOutputBytes(bytes);
  if (!truncated) return text;
  // Decoding can lengthen the text: a two-byte GB18030 character often takes three bytes in UTF-8,
  // so 3000 captured bytes may become 4500. The cut brings it back to the cap; the marker is added
  // on top.
  text = textutil::SafeCut(text, kNativeOutputCap);
  text += marker;
  return text;
}

}  // namespace

// Only one step is followed: a fallback's own fallback is not asked. A null driver fails the cast
// and comes back as null.
std::shared_ptr<Driver> SyncDriverOf(const std::shared_ptr<Driver>& driver) {
  if (const auto* delegating = dynamic_cast<const HasFallback*>(driver.get())) {
    if (auto fallback = delegating->Fallback()) return fallback;
  }
  return driver;
}

// The run's own shell word beats the driver's default. A word matching none of the three names
// falls through to the automatic order: known bash, pwsh if found, system shell.
ShellInvocation NativeDriver::PickShell(std::string_view shell_text, std::string_view command) const {
  std::string word = NormalizeShell(shell_text);
  if (word.empty()) word = shell_;
  if (word == "bash") return BashInvocation(bash_path_, command);
  if (word == "cmd") return SystemShellInvocation(command);
  if (word == "pwsh") return PwshInvocation(command);
  if (!bash_path_.empty()) return BashInvocation(bash_path_, command);
  if (platform::LookPath("pwsh")) return PwshInvocation(command);
  return SystemShellInvocation(command);
}

errs::Result<RunResult> NativeDriver::Run(const kit::Context& ctx, std::string_view command,
                                          const RunOpts& opts) const {
  const auto start = steady_clock::now();
  ShellInvocation inv = PickShell(opts.shell, command);

  kit::Context run_ctx = ctx;
  kit::CancelFunc release;
  if (opts.timeout > std::chrono::nanoseconds::zero()) {
    std::tie(run_ctx, release) =
        kit::WithTimeout(ctx, std::chrono::duration_cast<kit::Clock::duration>(opts.timeout));
  }
  // Releases the timer on every return, the failed start included. Without a time limit the
  // function stays empty, hence the test.
  struct Release {
    kit::CancelFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } release_on_return{release};

  platform::Command cmd;
  cmd.argv.push_back(inv.program);
  cmd.argv.insert(cmd.argv.end(), inv.args.begin(), inv.args.end());
  cmd.dir = opts.cwd;
  if (inv.is_bash && IsGitBashPath(inv.program)) {
    cmd.env_overrides["MSYS_NO_PATHCONV"] = "1";
    cmd.env_overrides["MSYS2_ARG_CONV_EXCL"] = "*";
  }
  // Applied after the MSYS settings so that the caller's entries can replace them. The split is at
  // the first "=": "A=b=c" sets A to "b=c".
  for (const auto& entry : opts.env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    cmd.env_overrides[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  cmd.output_cap = kNativeOutputCap;
  cmd.kill_grace = std::chrono::milliseconds(500);
  cmd.drain_grace = std::chrono::seconds(2);

  auto ran = platform::Run(run_ctx, cmd);
  if (!ran) return errs::Fail(ran.error());

  RunResult r;
  r.truncated = ran->out_truncated || ran->err_truncated;
  r.stdout_text = StreamText(ran->out, ran->out_truncated, "\n[stdout truncated]");
  r.stderr_text = StreamText(ran->err, ran->err_truncated, "\n[stderr truncated]");
  if (ran->timed_out || ran->canceled) {
    r.timed_out = true;
    r.exit_code = -1;
  } else {
    // A signal leaves no exit status to report.
    r.exit_code = ran->term_signal != 0 ? -1 : ran->exit_code;
  }
  r.duration = steady_clock::now() - start;
  return r;
}

// A usable bash_path is kept even when the default is pwsh or cmd, since a single run may still
// ask for bash. Otherwise detection runs, but not for those two defaults.
std::shared_ptr<NativeDriver> NewNativeDriverFor(std::string_view default_shell, std::string_view bash_path,
                                                 const std::function<std::string()>& detect_bash) {
  std::string shell = NormalizeShell(default_shell);
  std::string bash;
  if (!bash_path.empty() && IsRegularFile(bash_path)) {
    bash = std::string(bash_path);
  } else if (shell != "pwsh" && shell != "cmd" && detect_bash) {
    bash = detect_bash();
  }
  return std::make_shared<NativeDriver>(std::move(bash), std::move(shell));
}

std::shared_ptr<NativeDriver> NewNativeDriverFor(std::string_view default_shell, std::string_view bash_path) {
  return NewNativeDriverFor(default_shell, bash_path, [] { return DetectGitBash(); });
}

}  // namespace pelmo::terminal
