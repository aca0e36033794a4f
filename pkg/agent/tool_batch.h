// The threads of a parallel batch of tool calls: how many run at once, and
// the seam through which tests make them fail to start.
#pragma once

#include <cstddef>

#include "pkg/kit/taskgroup.h"

namespace pelmo::agent {

// The most calls of one parallel batch that run at once; the others wait for
// a slot (or for the turn's end, which makes them errors).
inline constexpr size_t kParallelToolCalls = 8;

// Replaces how the threads of parallel calls are started (empty: the real
// one). A call whose thread cannot start gets an error result. For tests;
// process-wide.
void SetToolCallThreadStarter(kit::ThreadStarter starter);

}  // namespace pelmo::agent
