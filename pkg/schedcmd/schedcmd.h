// The scheduling slash commands: /schedule (list, add, run, disable, enable,
// delete, clear the scheduler's timed prompts), /loop (start or stop a loop
// task that re-runs one prompt until the model says "[LOOP-DONE]") and the
// scheduler's part of /stop. They act only through the handler's scheduler;
// ids, next-fire times, expiry, defaults and the task limit are the
// scheduler's business.
//
// A front end with a scheduler installs them into the slash services with
// Install; without one it leaves the services empty and the framework
// answers "[error] scheduler not configured for this transport".
//
// Safe for concurrent use (the scheduler guards its own state); a fire may
// happen between two scheduler calls of one command.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/slash/slash.h"

namespace pelmo::scheduler {
class Scheduler;
}

namespace pelmo::schedcmd {

// /schedule with its argument text.
slash::Result HandleSchedule(const slash::Handler& h, const std::string& arg);
// The text after "/schedule add".
slash::Result HandleScheduleAdd(const slash::Handler& h, const std::string& rest);
// The fenced task list; all = false hides all but the 3 newest disabled tasks.
std::string RenderScheduleList(const scheduler::Scheduler& s, bool all);
// /loop with its argument text.
slash::Result HandleLoop(const slash::Handler& h, const std::string& arg);
// /stop's part: disables every enabled task ("stopped by /stop"); gives how
// many were disabled.
int StopAll(scheduler::Scheduler& s);

// Fills services.schedule, services.loop and services.stop_scheduled; the
// last acts on the given scheduler (the handler of /stop may have none).
void Install(slash::Services& services, std::shared_ptr<scheduler::Scheduler> s);

// The prompt of /schedule add and /loop, cleaned, and the problem with it
// (empty when acceptable). Quoting the prompt overrides every check.
std::pair<std::string, std::string> ValidateAndCleanPromptBody(std::string_view command, std::string_view prompt);
// The first word (up to a blank or tab) and the trimmed rest.
std::pair<std::string, std::string> SplitFirstField(std::string_view text);

}  // namespace pelmo::schedcmd
