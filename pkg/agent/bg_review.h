// The agent's side of background jobs: polling them through the background
// driver, the per-turn review the model sees, and rendering that review.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/bgtask/bgtask.h"
#include "pkg/terminal/driver.h"

namespace pelmo::agent {

// The registry's query function over the driver (no wait, no output limit).
// Driver status words: "ok" completed, "error" failed, "running" running,
// anything else (among them "unknown") no status, so the job keeps its own.
// A driver error leaves the job as it is (a transient failure says nothing
// about the job), except for an id no background driver can ever answer
// for: that job is closed as failed, "[task no longer tracked: <error>]".
bgtask::QueryFn BackgroundQueryFn(std::shared_ptr<terminal::BackgroundDriver> driver);

// How long a turn's refresh of its background jobs may take.
inline constexpr std::chrono::seconds kTurnRefreshLimit{5};

// Asks the driver about the running shell jobs of session_id (and those of
// no session) within a bound that does not grow with the project's file: a
// few jobs per call (the least recently asked first), a few at once, none
// started after limit. Gives the errors of the queries that failed.
std::vector<errs::Error> RefreshBackgroundJobs(const kit::Context& ctx, bgtask::Registry& reg,
                                               const std::shared_ptr<terminal::BackgroundDriver>& driver,
                                               const std::string& session_id,
                                               std::chrono::nanoseconds limit = kTurnRefreshLimit);

// The reminder text: "Events since last turn (newest issues first):" with
// one line per event, then (after a blank line when events came first)
// "Currently running:" with one line per running task; empty when there are
// no events and no running task. Start times are local times of day. It
// names at most a few events (the first, most urgent) and a few running
// tasks (those of session_id first, then the newest, listed by start), and
// says how many more there are.
std::string RenderBgReminder(const std::vector<bgtask::Event>& events, const std::vector<bgtask::Task>& tasks,
                             const std::string& session_id = {});

}  // namespace pelmo::agent
