// `workloom serve`: the task tree's HTTP service on the loopback interface,
// its database and token in one private directory.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cmd/workloom/cli.h"
#include "pkg/errs/errs.h"

namespace pelmo::workloomd {

// ~/.workloom: where the database and the generated token live by default.
std::string DefaultDataDir();

// The token a file holds, trimmed; fails when it cannot be read or is blank.
errs::Result<std::string> ReadTokenFile(const std::string& path);

struct GivenTokenSource {
  std::string token;
  std::string source;  // "--token-file <path>", "$WORKLOOM_TOKEN", "--token"; never the token
};
// The token the command line or the environment gives, for the client and
// serve alike: --token-file, else --token (which every user of the machine
// can read in the process list: a warning goes to err), else
// $WORKLOOM_TOKEN.
// None given: nullopt, and the caller reads its default file. Fails when
// the named file cannot be read or is blank.
errs::Result<std::optional<GivenTokenSource>> GivenToken(const Args& args, std::FILE* err);

// Serves until SIGINT or SIGTERM. The token is the one GivenToken finds,
// else <dir>/token's (made with a random token, mode 0600, when missing).
// Prints one line once it listens: "workloom serving http://HOST:PORT (data
// in DIR, token from SOURCE)". Gives the exit status.
int Serve(const Args& args, std::FILE* out, std::FILE* err);

}  // namespace pelmo::workloomd
