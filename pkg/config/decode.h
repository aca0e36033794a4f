// Reading one configuration file into an empty Config (not the defaults):
// only the keys the file gives are set, so merging can tell what a layer
// says. Internal to the config package.
#pragma once

#include <string>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::config::detail {

// Parses the file at path as TOML and decodes it. Keys the program does not
// know are ignored; a known key of the wrong type is an error naming the key
// ("agent.max_loop_steps: expected integer, got string"). The error is plain
// text: the caller wraps it with the file path.
errs::Result<Config> DecodeFile(const std::string& path, platform::Env& env = platform::RealEnv());

// The same for TOML text already in memory; source names it in errors.
errs::Result<Config> DecodeText(std::string_view text, std::string_view source);

}  // namespace pelmo::config::detail
