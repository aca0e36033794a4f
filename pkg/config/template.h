// The commented config.toml written into the user state directory at first
// start, with the free gateway ready to use.
#pragma once

#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::config {

// The text of the first-start template (valid TOML).
std::string DefaultUserConfigTOML();

// Writes the template to path unless something (a directory too, or a
// dangling link) already exists there. Gives true when it wrote the file.
// Missing parent directories are created with mode 0700 and the file with
// 0600, since the file is where users put their API keys. The file is
// written atomically (temporary sibling, then rename), so a failed or
// interrupted write leaves nothing behind and the next start tries again.
// Files go through env.
errs::Result<bool> EnsureUserConfigFile(const std::string& path, platform::Env& env = platform::RealEnv());

}  // namespace pelmo::config
