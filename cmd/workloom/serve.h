// `workloom serve`: the task tree's HTTP service on the loopback interface,
// its database and token in one private directory.
#pragma once

#include <cstdio>
#include <string>

#include "cmd/workloom/cli.h"
#include "pkg/errs/errs.h"

namespace pelmo::workloomd {

// ~/.workloom: where the database and the generated token live by default.
std::string DefaultDataDir();

// The token a file holds, trimmed; fails when it cannot be read or is blank.
errs::Result<std::string> ReadTokenFile(const std::string& path);

// Serves until SIGINT or SIGTERM. The token is the common --token, else
// $WORKLOOM_TOKEN, else the --token-file's, else <dir>/token (made with a
// random token, mode 0600, when missing). Prints one line once it listens:
// "workloom serving http://HOST:PORT (data in DIR)". Gives the exit status.
int Serve(const Args& args, std::FILE* out, std::FILE* err);

}  // namespace pelmo::workloomd
