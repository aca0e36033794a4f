// The entry of the interactive front end: the plain REPL on the standard
// streams, or the managed full-screen UI with the REPL loop as its back end
// (its input from the UI's Enter key, its output and turn events shown in
// the UI, the UI's interrupt keys reaching the running turn).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/tui/program.h"
#include "pkg/repl/repl.h"

namespace pelmo::tuiapp {

// How long the UI waits for the back end's exit code once the UI has ended.
inline constexpr std::chrono::seconds kBackendWait{7};

// The managed UI when ForceTUI is set or both streams are terminals, else
// the plain REPL. --tui with a stream that is not a file: an error line and
// 2. Returns the exit status.
int Run(const kit::Context& ctx, const repl::Options& opts);

// Whether the managed UI runs for these options.
bool ShouldUseTUI(const repl::Options& opts);
// Whether f is backed by a file descriptor that is a terminal.
bool IsTerminal(std::FILE* f);

// The managed UI with the loop behind it; the back end's exit status, or
// 130 when it gave none in time.
int RunTUI(const kit::Context& ctx, const repl::Options& opts);

namespace internal {

// Runs the UI program; the real one is tui::Program. Exposed for tests that
// make the UI fail.
using ProgramRunner = std::function<errs::Status(tui::Model& model, const tui::ProgramOptions& opts)>;
int RunTUIWith(const kit::Context& ctx, const repl::Options& opts, const ProgramRunner& run_program);

}  // namespace internal
}  // namespace pelmo::tuiapp
