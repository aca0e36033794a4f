// Leader mode: an agent works through a large goal by planning over a task
// tree. Each round a leader model (which calls no tools) is shown the tree
// below a root task and what changed since its last look, and answers with a
// plan (leader_plan.h); the plan is written to the tree and the tasks it
// marks to run are carried out by workers: fresh in-process agents built
// through the session entry from the host agent, in the host's mode, with
// the host's tools and its permission gate, each writing its deliverable to
// <cwd>/.pelmo/leader_artifacts/<run id>/<task id>.md. Rounds repeat until
// the leader's final reply, the round limit, a failure or cancellation.
//
// Agent::RunLeader starts a run and gives its event channel (capacity 32) at
// once. Events are sent blocking, bounded by the run's context: a consumer
// that stops reading never holds up a cancelled run. The channel is closed
// exactly once, after the run ended and every background worker it started
// has finished. Exactly one "final" or one "error" event ends a run.
//
// Threads: the run's own task plans, sends every event and runs synchronous
// workers one after another; each background worker runs on a task of its
// own and touches only the task tree, its artifact file and the completion
// queue (capacity 32; a completion is dropped when 32 are waiting). All of
// them are tasks of the host agent's group, so the host's Close ends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/agent/leader_plan.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"

namespace pelmo::workloom {
class TaskTree;
}

namespace pelmo::agent {

// Makes the timer of a timed wake-up: a context that ends when the delay has
// passed, and its release. Tests put a hand-fired one here.
using LeaderTimer = std::function<std::pair<kit::Context, kit::CancelFunc>(std::chrono::nanoseconds delay)>;

struct LeaderOpts {
  int64_t root_task_id = 0;  // all work of the run goes below it
  std::string user_goal;     // shown to the leader model and to every worker
  std::shared_ptr<workloom::TaskTree> workloom;
  int64_t max_rounds = 0;  // 0: no limit
  // The longest a timed wake-up waits ([leader].max_wakeup_seconds); 0: as
  // long as the plan says.
  std::chrono::nanoseconds max_wakeup{0};
  LeaderTimer timer;  // empty: a real timer
};

enum class LeaderEventType {
  kRoundWait,   // "round_wait": the opening line (round 0) or a round's progress line
  kLeaderPlan,  // "leader_plan": the leader model's reply as received
  kTaskStart,   // "task_start"
  kTaskDone,    // "task_done"
  kTaskFailed,  // "task_failed"
  kFinal,       // "final": the final reply for the user
  kError,       // "error": what ended the run
};
std::string_view LeaderEventTypeName(LeaderEventType t);

struct LeaderEvent {
  LeaderEventType type = LeaderEventType::kRoundWait;
  int64_t round = 0;
  std::string message;
  int64_t task_id = 0;
  std::optional<errs::Error> err;
};

using LeaderEvents = std::shared_ptr<kit::Channel<LeaderEvent>>;

// Capacity of the event channel and of the completion queue.
inline constexpr size_t kLeaderQueueCapacity = 32;
// What a worker's turn may take at least, in model calls.
inline constexpr int64_t kLeaderWorkerMinSteps = 40;
// Upstream deliverables shown to a worker, in bytes.
inline constexpr size_t kLeaderUpstreamLimit = 8192;
// The most of a deliverable the task tree keeps as the task's summary, in
// bytes; the file itself stays whole in the run's artifacts directory.
inline constexpr size_t kLeaderSummaryLimit = 256 << 10;

// Writes the plan's adds, updates, cancels, skips and marks (in that order,
// each kind in document order) to the tree; the first failing call ends it.
// Adds bind their anchors in the table. Cancels, skips and marks of the root
// are ignored with a warning. A status word the tree does not know is not
// sent: the mark is left undone (an add is created without it), and the
// result lists each such entry with the reason, for the leader's next round.
errs::Result<std::vector<std::string>> ApplyMutations(const kit::Context& ctx, workloom::TaskTree& tree,
                                                     int64_t root_id, const Plan& plan, AnchorTable& anchors);
// The comma-separated list with known anchors replaced by their ids; empty
// items dropped, others kept as written.
std::string ResolveDependsList(std::string_view list, const AnchorTable& anchors);

}  // namespace pelmo::agent
