// /leader: leader mode from the command line of a front end. The command
// checks its arguments and the [leader] settings, makes sure the root task
// can be reached, runs the leader on the handler's agent under the handler's
// context (cancelling it stops the run and its workers) and answers with
// the whole run as a transcript.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/slash/slash.h"

namespace pelmo::workloom {
class TaskTree;
}

namespace pelmo::slash {

// Makes the task-tree client from [leader].workloom_server (trimmed; may be
// empty) and the token (trimmed, not empty). Errors are shown after
// "[error] /leader: ".
using LeaderTreeFactory = std::function<errs::Result<std::shared_ptr<workloom::TaskTree>>(
    const std::string& server, const std::string& token)>;

// The real service's client (workloom::New): refuses a server that is
// neither loopback nor https.
LeaderTreeFactory DefaultLeaderTree();

// Runs /leader with arg. Blocks for the whole run.
Result HandleLeader(const Handler& h, const std::string& arg, const LeaderTreeFactory& make_tree);

}  // namespace pelmo::slash
