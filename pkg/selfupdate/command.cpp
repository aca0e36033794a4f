#include "pkg/selfupdate/command.h"

#include "pkg/platform/system.h"
#include "pkg/selfupdate/restart.h"

namespace pelmo::selfupdate {

errs::Status RunCommand(const kit::Context& ctx, const CommandOptions& opts) {
  const std::string current = DisplayVersion(opts.update.CurrentVersion);
  if (opts.Check) {
    auto manifest = FetchManifest(ctx, opts.update.ManifestURL);
    if (!manifest) return errs::Fail(manifest.error());
    auto entry = EntryForHost(*manifest);
    if (!entry) return errs::Fail(entry.error());
    if (IsNewer(*entry, opts.update.CurrentVersion)) {
      std::fprintf(opts.Stdout, "有新版本可用：%s → %s\n", current.c_str(), entry->version.c_str());
      if (!manifest->notes.empty()) std::fprintf(opts.Stdout, "更新说明：%s\n", manifest->notes.c_str());
    } else {
      std::fprintf(opts.Stdout, "已是最新版本 %s\n", current.c_str());
    }
    std::fflush(opts.Stdout);
    return {};
  }

  Options update = opts.update;
  if (update.Executable.empty()) {
    // Looked up before anything is swapped, while it still names this program.
    if (auto exe = platform::ExecutablePath()) update.Executable = *exe;
  }
  std::FILE* out = opts.Stdout;
  update.Logf = [out](const std::string& msg) {
    std::fprintf(out, "%s\n", msg.c_str());
    std::fflush(out);
  };
  auto [result, st] = CheckAndApply(ctx, update);
  if (!st) return st;
  if (!result.Applied) return {};
  if (opts.NoRestart) {
    std::fprintf(out, "已替换，未重启（--no-restart）。下次启动 pelmo 即为新版本。\n");
    std::fflush(out);
    return {};
  }
  std::fprintf(out, "正在重启进入新版本…\n");
  std::fflush(out);
  auto restart = opts.restart ? opts.restart : Restart;
  auto failed = restart(update.Executable, opts.Argv);
  if (failed) return {};
  // A program that cannot be started (not a program for this machine, a
  // damaged file) must not stay installed: the next start would fail too.
  if (auto undone = RollbackApplied(result, update.Executable, update.Files ? *update.Files : platform::RealEnv()); !undone) {
    return errs::Fail(errs::Errorf("自动重启失败：{}（{}）", failed.error().Text(), undone.error().Text()));
  }
  return errs::Fail(errs::Errorf("自动重启失败，已恢复升级前的程序：{}", failed.error().Text()));
}

}  // namespace pelmo::selfupdate
