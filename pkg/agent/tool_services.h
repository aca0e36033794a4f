// The agent's own services in the forms tools read them through ExecEnv.
#pragma once

#include <memory>

#include "pkg/session/session.h"
#include "pkg/tools/services.h"

namespace pelmo::agent {

// The session store as the session tools read it; null when store is null.
std::shared_ptr<tools::SessionStore> SessionStoreView(std::shared_ptr<session::Store> store);

}  // namespace pelmo::agent
