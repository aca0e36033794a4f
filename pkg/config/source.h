// Getting a configuration file's text safely to the TOML parser: what may be
// read (regular files only, never blocking, bounded in size) and what the
// parser may be shown (valid UTF-8, bounded nesting). A configuration file
// can arrive with a cloned repository, so none of its bytes are trusted.
// Internal to the config package.
//
// Every function here is safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::config::detail {

// Larger than any hand-written configuration by far; a file past it is a
// mistake (or a link to something that never ends), not a configuration.
inline constexpr size_t kMaxConfigBytes = 4u << 20;

// Deepest nesting the parser is shown: dotted key parts, [table] header
// parts, arrays and inline tables, all counted together. The parser recurses
// once per level, so this bounds its stack use.
inline constexpr int kMaxConfigDepth = 64;

// What Load finds at a configuration path in layered mode.
enum class FilePresence {
  kAbsent,     // nothing there (or a directory, which is skipped)
  kPresent,    // something to read: ReadConfigFile decides whether it may
};

// Looks at path without reading it. Nothing at the path (no link to follow,
// or a regular file where a directory above it should be) is kAbsent, as is
// a directory. Anything that may exist but cannot be reached (a dangling or
// looping link, a directory above it that is a dangling link or cannot be
// searched) is an error naming the path and the reason: such a file is the
// user's configuration and must not be mistaken for none.
errs::Result<FilePresence> ProbeConfigFile(const std::string& path, platform::Env& env = platform::RealEnv());

// Reads the whole file at path. Only regular files are read: a device, FIFO
// or socket is refused without blocking on it, and so is a file larger than
// kMaxConfigBytes. Errors are plain text naming the path ("open <path>: ...",
// "read <path>: ...").
errs::Result<std::string> ReadConfigFile(const std::string& path, platform::Env& env = platform::RealEnv());

// Like ReadConfigFile, but the file itself must not be a symbolic link
// ("open <path>: a symbolic link; configuration files are not read or written
// through links"), and nothing at path gives nullopt.
errs::Result<std::optional<std::string>> ReadConfigFileNoFollow(const std::string& path,
                                                                platform::Env& env = platform::RealEnv());

// Checks text before it reaches the TOML parser: it must be valid UTF-8 (a
// byte-order mark at the start is allowed) and nest no deeper than
// kMaxConfigDepth. Errors are plain text starting with the line
// ("line 3: ...").
errs::Status CheckConfigText(std::string_view text);

}  // namespace pelmo::config::detail
