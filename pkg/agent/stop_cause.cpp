/*
 * Maps stop causes to names and back, and carries a turn's cause from whoever cancels it to the
 * turn itself through a cell stored in the context.
 */
#include "pkg/agent/stop_cause.h"

#include "pkg/errs/errs.h"

namespace pelmo::agent {

namespace {
const kit::ContextKey<std::shared_ptr<StopCauseCell>> kStopCauseKey{"agent.stop_cause"};
}  // namespace

std::string_view StopCauseName(StopCause cause) {
  switch (cause) {
    case StopCause::kUser:
      return "user";
    case StopCause::kTimeLimit:
      return "time_limit";
    case StopCause::kShutdown:
      return "shutdown";
    case StopCause::kDisconnect:
      return "disconnect";
  }
  return "user";
}

StopCause StopCauseFromName(std::string_view name) {
  // kUser is left out because the fallback already returns it.
  for (StopCause c : {StopCause::kTimeLimit, StopCause::kShutdown, StopCause::kDisconnect}) {
    if (name == StopCauseName(c)) return c;
  }
  return StopCause::kUser;
}

void StopCauseCell::Set(StopCause cause) {
  int unset = -1;
  // Succeeds only while the value is still -1, so later causes are ignored without a lock.
  cause_.compare_exchange_strong(unset, static_cast<int>(cause));
}

std::optional<StopCause> StopCauseCell::Get() const {
  const int v = cause_.load();
  if (v < 0) return std::nullopt;
  return static_cast<StopCause>(v);
}

kit::Context WithStopCause(const kit::Context& ctx, std::shared_ptr<StopCauseCell> cell) {
  return kit::WithValue(ctx, kStopCauseKey, std::move(cell));
}

StopCause StopCauseOf(const kit::Context& ctx) {
  // Covers both a context without a cell and one carrying a null pointer.
  if (const auto* cell = ctx.Value(kStopCauseKey); cell && *cell) {
    if (auto cause = (*cell)->Get()) return *cause;
  }
  // Reached only when no cause was written, so a written cause wins over an expired deadline.
  if (auto err = ctx.Err(); err && errs::Is(*err, errs::kDeadlineExceeded)) return StopCause::kTimeLimit;
  return StopCause::kUser;
}

}  // namespace pelmo::agent
