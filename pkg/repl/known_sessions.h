// Which sessions are the user's own, for deciding whether a timed prompt
// may fire. The tasks file lives in the project's state folder, which comes
// with the folder (a cloned repository may carry one), so a task's session
// id is a claim; the user's session store, in their own state folder, is
// what backs it.
#pragma once

#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::repl {

// Whether the session store at root (the "projects" folder of the user state
// folder) holds the session id: a saved file of it in any project's folder,
// or the id on the known list of one of folders (a session that has saved
// no turn yet is only there). An empty id, or one no session file could
// have, is never known.
bool StoreKnowsSession(const std::string& root, const std::vector<std::string>& folders, const std::string& id);

// Puts the session id on the known list of cwd's folder in the store at
// root, as a session the protocol server opens is put there, so that the
// session is known before it has saved a turn. Errors: the store's.
errs::Status RecordSession(const std::string& root, const std::string& cwd, const std::string& id);

}  // namespace pelmo::repl
