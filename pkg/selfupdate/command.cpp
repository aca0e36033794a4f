#include "pkg/selfupdate/command.h"

#include <fmt/format.h>

#include "pkg/platform/system.h"
#include "pkg/selfupdate/restart.h"
#include "pkg/termout/writer.h"

namespace pelmo::selfupdate {

errs::Status RunCommand(const kit::Context& ctx, const CommandOptions& opts) {
  const std::string current = DisplayVersion(opts.update.CurrentVersion);
  // The version and the notes are the manifest server's text.
  auto out = termout::TextWriter::ForFile(opts.Stdout);
  if (opts.Check) {
    auto manifest = FetchManifest(ctx, opts.update.ManifestURL);
    if (!manifest) return errs::Fail(manifest.error());
    auto entry = EntryForHost(*manifest);
    if (!entry) return errs::Fail(entry.error());
    if (IsNewer(*entry, opts.update.CurrentVersion)) {
      out->Write(fmt::format("有新版本可用：{} → {}\n", current, entry->version));
      if (!manifest->notes.empty()) out->Write("更新说明：" + manifest->notes + "\n");
    } else {
      out->Write("已是最新版本 " + current + "\n");
    }
    return {};
  }

  Options update = opts.update;
  if (update.Executable.empty()) {
    // Looked up before anything is swapped, while it still names this program.
    if (auto exe = platform::ExecutablePath()) update.Executable = *exe;
  }
  update.Logf = [out](const std::string& msg) { out->Write(msg + "\n"); };
  auto [result, st] = CheckAndApply(ctx, update);
  if (!st) return st;
  if (!result.Applied) return {};
  if (opts.NoRestart) {
    out->Write("已替换，未重启（--no-restart）。下次启动 pelmo 即为新版本。\n");
    return {};
  }
  out->Write("正在重启进入新版本…\n");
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
