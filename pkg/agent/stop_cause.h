// Why a turn was stopped, so that the turn's closing notice names it instead
// of blaming the user for a time limit, a server shutting down or a client
// that went away.
//
// A turn's context ends either at its deadline (a time limit) or because
// someone cancelled it. Whoever cancels a turn for a reason other than the
// user's request writes the reason into the turn's StopCauseCell first, then
// cancels; the turn reads it when it ends. The cell travels as a value of
// the turn's context (WithStopCause).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/kit/context.h"

namespace pelmo::agent {

enum class StopCause {
  kUser,        // the user (or the client acting for them) asked
  kTimeLimit,   // the turn's own time limit, or its caller's
  kShutdown,    // the process or server serving the turn is shutting down
  kDisconnect,  // the client that asked for the turn went away
};

// "user", "time_limit", "shutdown", "disconnect": the notice's argument.
std::string_view StopCauseName(StopCause cause);
// The cause of a name; kUser for anything else (an empty name included).
StopCause StopCauseFromName(std::string_view name);

// Holds the first cause written to it. Safe for concurrent use.
class StopCauseCell {
 public:
  // Keeps only the first cause: a shutdown that cancels a turn a client
  // already cancelled does not rename it.
  void Set(StopCause cause);
  std::optional<StopCause> Get() const;

 private:
  std::atomic<int> cause_{-1};
};

// A child of ctx that carries the cell (it ends exactly when ctx does).
kit::Context WithStopCause(const kit::Context& ctx, std::shared_ptr<StopCauseCell> cell);

// Why ctx ended: the cause written into its cell when there is one, else
// kTimeLimit when a deadline ended it, else kUser.
StopCause StopCauseOf(const kit::Context& ctx);

}  // namespace pelmo::agent
