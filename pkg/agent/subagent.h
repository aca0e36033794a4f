// Sub-agents: a tool hands a piece of work to a child Agent that runs exactly
// one turn on a prompt with a subset of its parent's tools, and whose visible
// text becomes the tool's answer. Tools reach this through the two spawners
// of their ExecEnv (tools::SubAgentSpawnFunc, SubAgentSpawnBackgroundFunc),
// which Agent::SpawnSubAgent and Agent::SpawnSubAgentBackground back with
// the agent's SubAgentRunner (subagent_runner.h). The child's session is
// built by the factory of the agent's options (the session entry's).
//
// Rules every child follows, whoever starts it:
//  - its tools are the requested names the parent's registry knows (hidden
//    ones included, disabled ones not), never "task", plus "view_detail"
//    (the factory's to give);
//  - its tool calls go through the parent's permission gate, so a front end
//    that asks the user (ACP) asks for the child's calls too;
//  - it runs on a context of its own that the parent owns: the parent's
//    Close (and destruction) cancels every child it started and waits for it.
//
// A foreground child still working at [agent].sub_agent_timeout_seconds is
// moved into the background-task registry as "sub.<sub-agent id>" and keeps
// running; its end (or its kill) is recorded there, so the parent's next turn
// shows it in its background news. Background children are tasks of kind
// "in_process" from the start.
//
// This header holds the texts the runner writes; they are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::agent {

// A child that hit its step limit: its answer begins with this marker.
inline constexpr char kSubAgentHaltedMarker[] = "[SUBAGENT_HALTED_MAX_STEPS]";
// The step limit of a child asked for fewer than one step.
inline constexpr int64_t kSubAgentDefaultSteps = 60;
// How often a running background child refreshes its task's snippet.
inline constexpr std::chrono::seconds kSubAgentHeartbeat{3};
// How long a cancelled foreground child is given to close its turn.
inline constexpr std::chrono::seconds kSubAgentCancelGrace{2};
// Error text of a background spawn without a registry.
inline constexpr char kNoBgRegistryText[] =
    "background sub-agent unavailable: bgtask registry not configured (try non-background variant)";
// Error text of a promotion that has no registry to go to.
inline constexpr char kNoPromotionRegistryText[] =
    "sub-agent reached its time limit and was stopped: no background-task registry to move it to";

// Elapsed times: cut to whole ms below 1 s, tenths below 10 s, whole seconds
// below an hour, whole minutes from then on; written as Go writes durations
// ("350ms", "1.2s", "2m5s", "1h5m0s"; zero is "0s").
std::string HumanDuration(std::chrono::nanoseconds d);

// The end of text: empty stays empty; longer than max_bytes becomes "…" and
// the end from the first character start at or after max_bytes before the
// end; line breaks become spaces.
std::string TailString(std::string_view text, size_t max_bytes = 80);

// Characters other than [a-zA-Z0-9._-] become '_' (a whole UTF-8 sequence
// becomes one '_'); with lower_only, upper-case ASCII letters count as other.
std::string SanitizeIdPart(std::string_view text, bool lower_only);

// The background task id of a description: "sub.<first word, lower-cased>.<ns>",
// sanitised; a blank description counts as "background sub-agent".
std::string BackgroundTaskID(std::string_view description, int64_t now_ns);
// The sub-agent id of a background task id: the id without "sub.",
// sanitised; empty or "_" gives the nanosecond count.
std::string SubAgentIDFromTask(std::string_view task_id, int64_t now_ns);

// The effort of a child: the parent's word; but "medium" when the child
// inherits the model and the parent's word is empty, "off" or "none".
std::string SubAgentEffort(std::string_view parent_effort, std::string_view model_arg);

// What the runner has seen of a child so far.
struct SubAgentProgress {
  std::string collected;  // its assistant_text and notices, concatenated
  std::string last_tool;
  bool in_tool = false;
  int64_t tool_calls = 0;
  bool hit_loop_limit = false;
};

// "[running · step=N · last_tool=NAME(in-progress|done)]\n" and the trimmed
// last 700 bytes of the collected text ("…" before a cut one), or a note that
// no text came yet.
std::string ProgressBody(const SubAgentProgress& p);

std::string FormatSubAgentDone(std::string_view collected, std::chrono::nanoseconds elapsed);
std::string FormatSubAgentLoopLimit(std::string_view collected, std::chrono::nanoseconds elapsed);
std::string FormatSubAgentCanceled(std::string_view collected, std::chrono::nanoseconds elapsed,
                                   const errs::Error& reason);
// The one-line status of a child moved to the background at the time limit;
// cut to 347 bytes and "..." when longer than 350.
std::string FormatSubAgentInProgress(std::chrono::nanoseconds elapsed, const SubAgentProgress& p,
                                     std::chrono::nanoseconds idle, std::string_view task_id);

}  // namespace pelmo::agent
