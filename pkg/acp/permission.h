// The permission gate of the sessions' agents (see Core::PermissionGateFor).
// Decision order: read-only tools run; a destructive shell command always
// asks (titled "bash ⚠ <rule>", or "bash_background_start ⚠ <rule>"); a
// call that changes a file through a link out of the working directory
// always asks, naming the file it really changes (tools::ChangesFiles,
// found by the agent: tools::LinkedTargetsOf); bookkeeping tools run;
// bypass mode runs; a call whose question the user allowed for the session
// runs; everything else asks. A question's title is the tool's name, or
// "<name> → <place>" for a tool that names where it writes
// (tools::NamesDestination), and "allow for this session" covers exactly
// that title. Asking fails closed: no answer, an error answer, a client
// without session/request_permission, a closed connection or the time-out
// refuse the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::acp {

class Core;
class Session;

// The tools that change nothing outside pelmo's own state (its job records,
// to-do list, scheduler, memory), as each declares in its ToolFacts; never
// asked about. A tool the registry lacks is asked about.
bool IsInternalBookkeepingTool(const tools::Registry& tools, const std::string& name);
// The rule a bash call's "command" matches as destructive, or empty (also
// for input that is not a JSON object with a string command).
std::string BashDestructiveRuleFromInput(const std::string& raw_input);

// The gate's decision for one call; no error: the call runs.
errs::Status GateDecision(Core& core, const kit::Context& ctx, Session& s, const std::string& tool_name,
                          const std::string& tool_call_id, tools::Safety safety, const std::string& raw_input);

// The title of a question about a call that changes files through links
// out of the working directory: "write_file ⚠ docs/notes.md → /home/u/.bashrc".
std::string LinkedTitle(const std::string& tool_name, const std::vector<tools::LinkedTarget>& linked);

// Announces the call as a pending tool call (a "tool_call" of its own, or
// an update of the one the turn's stream already showed: announced), asks
// the client and waits (at most the server's permission time-out). An
// approved call is moved on to "in_progress"; "allow_session" also adds the
// title to the session's allowed set. linked: the files the call changes
// through links out of the working directory, given to the client as the
// call's locations and content beside the title; files (without linked):
// the files it changes, given as its locations.
errs::Status AskUserForPermission(Core& core, const kit::Context& ctx, Session& s, const std::string& title,
                                  const std::string& tool_name, const std::string& tool_call_id,
                                  const std::string& raw_input, std::optional<bool> announced = std::nullopt,
                                  const std::vector<tools::LinkedTarget>& linked = {},
                                  const std::vector<std::string>& files = {});

}  // namespace pelmo::acp
