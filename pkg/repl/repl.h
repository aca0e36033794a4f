// The interactive front end's back end: builds the session's agent, reads
// typed lines, hands "/..." lines to the slash commands and every other line
// to the agent as one turn rendered on the terminal, asks whether to leave
// plan mode after a plan, and at the end closes the agent and says how to
// resume the session.
//
// Two ways to run it: the plain REPL on the terminal's streams, and under
// the managed full-screen UI (pkg/tuiapp, which decides between the two)
// that feeds lines through Options::ManagedInput and shows events through
// UIHooks.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/compose/frontend.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/render/render.h"

namespace pelmo::config {
struct Config;
}
namespace pelmo::cli {
class ConsoleLogWriter;
}

namespace pelmo::repl {

// Exit statuses.
inline constexpr int kOK = 0;
inline constexpr int kDeadline = 1;  // the loop's context ended for another reason than cancellation
inline constexpr int kBuildFailed = 2;
inline constexpr int kInterrupted = 130;

// The longest input line the plain REPL takes. A longer one is refused with
// a message and the session goes on.
inline constexpr size_t kMaxLineBytes = 8 << 20;

// What a managed UI's header shows.
struct SessionInfo {
  std::string Provider, Model, Mode, SessionID, AgentID, Cwd, Version;
  int64_t ContextUsedTokens = 0;
  int64_t ContextWindowTokens = 0;
};

// Callbacks from the loop into a managed UI; each may be empty.
struct UIHooks {
  std::function<void()> Ready;                         // the loop waits for input
  std::function<void(const std::string&)> Busy;        // what the loop works on
  std::function<void(int)> Done;                       // the loop ended with this status
  std::function<void(const SessionInfo&)> Session;     // new header data
  std::function<void(const render::DisplayEvent&)> Display;  // one event of a turn
  // The loop has left its input loop and begins its exit steps (closing the
  // agent, the resume hint): what it writes from here on is what the user
  // must still see once the UI is gone.
  std::function<void()> Closing;
};

// The cancel function of what runs now (a turn, an interruptible command).
// Safe for concurrent use: the loop sets and clears it, a UI's interrupt key
// calls Interrupt from its own thread; the function is called outside the lock.
class TurnInterruptor {
 public:
  void Set(kit::CancelFunc cancel);
  void Clear();
  // Calls the stored function; false when none is stored (it stays stored).
  bool Interrupt();
  bool Active() const;

 private:
  mutable std::mutex mu_;
  kit::CancelFunc cancel_;
};

// The front-end record as the entry fills it, and the seams of a managed UI.
struct Options : compose::FrontEndOptions {
  Options() = default;
  explicit Options(compose::FrontEndOptions fe) : compose::FrontEndOptions(std::move(fe)) {}

  // The managed UI's seams.
  bool ManagedUI = false;
  std::shared_ptr<UIHooks> Hooks;
  std::shared_ptr<kit::Channel<std::string>> ManagedInput;  // closed: end of input
  std::shared_ptr<TurnInterruptor> TurnInterrupt;

  // The period of the scheduler of timed prompts. 0: the duration text of
  // PELMO_SCHEDULER_TICK when set (tests), else one minute.
  std::chrono::nanoseconds SchedulerTick{0};
};

// The plain REPL (the managed UI's entry is tuiapp::Run). Returns the exit
// status.
int Run(const kit::Context& ctx, const Options& opts);

// The loop itself, on the caller's thread. Returns kOK after end of input,
// /exit or /quit; kBuildFailed when the agent cannot be built; kInterrupted
// when ctx was cancelled; kDeadline when ctx ended otherwise. Before it
// returns, every agent it built is closed and no turn thread is left.
int RunLegacy(const kit::Context& ctx, const Options& opts);

}  // namespace pelmo::repl
