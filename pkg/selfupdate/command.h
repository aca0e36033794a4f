// `pelmo upgrade` past its restarted-copy check: --check reports, otherwise
// the update is applied and the program restarted into it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/selfupdate/apply.h"

namespace pelmo::selfupdate {

struct CommandOptions {
  // ManifestURL, CurrentVersion, Force and Executable as for CheckAndApply
  // (Logf is set by the command).
  Options update;
  bool Check = false;      // only report whether a newer version exists
  bool NoRestart = false;  // apply, but leave the restart to the user
  std::vector<std::string> Argv;  // the process's own, for the restart
  std::FILE* Stdout = stdout;
  std::FILE* Stderr = stderr;
  // The restart; empty: Restart. Returns only on failure.
  std::function<errs::Status(const std::string& executable, const std::vector<std::string>& argv)> restart;
};

// Runs the command. Its error is the command's error; a restart that fails
// after the swaps puts the previous programs back and is an error too
// ("自动重启失败，已恢复升级前的程序：<cause>"), so the command never reports
// success with a program installed that cannot start.
errs::Status RunCommand(const kit::Context& ctx, const CommandOptions& opts);

}  // namespace pelmo::selfupdate
