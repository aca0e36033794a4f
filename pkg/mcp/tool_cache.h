// The tool cache: one small JSON file per child-process server that
// remembers its tool list, so that a later session can offer the server's
// tools without starting it (see NewLazy in client.h). HTTP servers are
// never cached.
//
// File: <cache dir>/<SanitizeName(name)>_<CacheKey(spec)>.json holding
//   {"server": name, "command": command, "args": [...] or null,
//    "tools": [{"name", "description", "inputSchema"}, ...]}
// indented by two spaces, without a final line feed. It is replaced in one
// step (temporary sibling, rename), so a reader never sees a torn file and
// two processes saving at once leave one complete file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/mcp/server_entry.h"
#include "pkg/platform/env.h"

namespace pelmo::mcp {

// 16 lower-case hex digits: the start of the SHA-256 of the command, its
// arguments and its environment (keys sorted), each followed by a zero byte.
// Name, type, url, headers, time-out and the disabled flag do not count.
std::string CacheKey(const ServerSpec& spec);

// The name with every code point other than ASCII letters, digits, '-' and
// '_' replaced by one '_'; "server" when empty.
std::string SanitizeName(std::string_view name);

// The cache file of a server in dir.
std::string CacheFilePath(const std::string& dir, const ServerSpec& spec);

// The cached tool list, or nullopt on a miss: an empty dir, a file that is
// absent, unreadable or not a cache file, or an empty tool list. Never fails.
// Files go through env, here and in SaveCachedTools.
std::optional<std::vector<Tool>> LoadCachedTools(const std::string& dir, const ServerSpec& spec,
                                                 platform::Env& env = platform::RealEnv());

// Writes the cache file (mode 0600), creating dir and its parents (0700) and
// closing an existing dir of ours to others (see platform::EnsurePrivateDir).
// An empty dir or an empty tool list writes nothing and is no error (an
// existing file stays). Errors: the file system's, "<dir> is not a directory
// of ours" (nothing is written into someone else's directory). A failed
// write leaves the previous file as it was.
errs::Status SaveCachedTools(const std::string& dir, const std::vector<Tool>& tools, const ServerSpec& spec,
                             platform::Env& env = platform::RealEnv());

}  // namespace pelmo::mcp
