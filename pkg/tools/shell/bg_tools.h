// The background shell tools: bash_background_start, _query, _list, _kill
// and _ack. Jobs run in the background driver (tessmux); what the system
// knows about each lives in the background-task registry, which also holds
// the jobs the bash tool promoted and the sub-agents running in this
// process. The tools keep nothing themselves and hold shared references
// only; each is safe for concurrent calls.
#pragma once

#include <memory>

#include "pkg/bgtask/bgtask.h"
#include "pkg/terminal/driver.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// REQUIRES for every constructor: the registry (and, for start, the driver)
// non-null unless stated otherwise.
std::shared_ptr<Tool> NewBashBackgroundStartTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                 std::shared_ptr<bgtask::Registry> reg);
// driver and reg may be null.
std::shared_ptr<Tool> NewBashBackgroundQueryTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                 std::shared_ptr<bgtask::Registry> reg);
// reg may be null.
std::shared_ptr<Tool> NewBashBackgroundListTool(std::shared_ptr<bgtask::Registry> reg);
// driver may be null or lack the kill capability; reg may be null.
std::shared_ptr<Tool> NewBashBackgroundKillTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                std::shared_ptr<bgtask::Registry> reg);
// reg may be null.
std::shared_ptr<Tool> NewBashBackgroundAckTool(std::shared_ptr<bgtask::Registry> reg);

}  // namespace pelmo::tools::builtin
