// One-shot mode: answers one prompt (from -p, from piped standard input, or
// both) with one agent turn and gives the exit status. The answer goes to
// standard output, everything else to standard error. Keeps no session file,
// starts no scheduler and prints no banner.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/compose/frontend.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::oneshot {

// Exit statuses.
inline constexpr int kOK = 0;
inline constexpr int kTurnFailed = 1;   // the turn reported an error
inline constexpr int kBadStart = 2;     // empty or unreadable prompt, or nothing could be built
inline constexpr int kInterrupted = 130;

// The front-end record as the entry fills it: Cfg, Cwd, Provider, Model,
// Mode (its agent mode through the session entry), AgentID, Prompt,
// HasStdinPipe, the three streams (null: the process's own), NoColor and
// DaemonBinary are read.
using Options = compose::FrontEndOptions;

// The whole of a piped input: Options::Prompt alone when the input is empty,
// the input alone (without its trailing line feeds) when the prompt is, else
// the prompt and the input in a "[stdin]" block. Takes the input, so that a
// large one is not held twice.
std::string ComposePrompt(const std::string& prompt, std::string piped);

// Reads f to its end. A read error is returned, never a shorter text.
errs::Result<std::string> ReadAll(std::FILE* f);

// Runs the turn; blocks until its event channel is closed and no turn thread
// is left. Returns one of the statuses above.
int Run(const kit::Context& ctx, const Options& opts);

}  // namespace pelmo::oneshot
