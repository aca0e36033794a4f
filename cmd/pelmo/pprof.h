// The loopback profiling listener of `pelmo acp`: what a C++ process can
// honestly report about itself (its threads and their states and CPU times,
// its memory), read from /proc, served as plain text.
#pragma once

#include <optional>
#include <string>

#include "pkg/kit/context.h"

namespace pelmo::entry {

// The base port from PELMO_DEBUG_PPROF: nullopt for exactly "off"; 6060
// for unset, empty, "on", or anything that is not a number in 1..65535.
std::optional<int> ProfilingBasePort(const char* env_value);

// Opens the listener on the first free loopback port from base (16 ports at
// most) and serves the pages below on a background thread until ctx ends.
// Logs "acp.pprof.enabled", or a warning when no port is free or serving
// stops with an error; never fails its caller.
void StartProfiling(const kit::Context& ctx, std::optional<int> base_port);

// The page served at path, or nullopt when there is none.
//   /debug/pprof/          index
//   /debug/pprof/threads   every thread: id, name, state, user and system CPU time
//   /debug/pprof/memory    resident and virtual sizes, peaks, allocator totals
std::optional<std::string> ProfilePage(const std::string& path);

// The command line that fetches the dump of all running threads from addr.
std::string ProfilingHint(const std::string& addr);

}  // namespace pelmo::entry
