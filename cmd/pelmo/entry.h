// The entry of pelmo: the command tree, the start-up order (state
// directories, configuration, logging) and the hand-over to a front end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/pelmo/frontends.h"
#include "pkg/errs/errs.h"

namespace pelmo::entry {

// Set when the program is linked; "dev" stands in for an empty Version.
struct BuildFacts {
  std::string Version;
  std::string Commit;
  std::string BuildTime;
};
const BuildFacts& Build();

// What the entry runs with: the process's streams, the front ends of this
// build and where saved sessions are listed.
struct Env {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in_fd = 0;
  FrontEnds frontends;
  SessionLister sessions;
  UnreadableSetAside unreadable_sessions;  // empty: unreadable files go unmentioned
  BuildFacts build;
};

// Parses args (without the program name), runs one command and gives the
// process exit status.
int Main(const std::vector<std::string>& args, Env env);

// The value --resume takes when given bare: the newest session.
inline constexpr const char* kLastSession = "__last__";

// The session id that --resume names: empty for none, the newest for
// "__last__", else an exact id or the one id it begins. When the value
// names no readable session but session files that cannot be read (the
// exact id's file first), those are set aside and the error names each one
// and where it went.
errs::Result<std::string> ResolveResume(const std::string& value, const std::string& cwd,
                                        const SessionLister& sessions,
                                        const UnreadableSetAside& unreadable = nullptr);

// "pelmo <version>\n" then the commit and build-time lines that are known.
std::string VersionText(const BuildFacts& facts);

// Standard input counts as a pipe unless it is a character device; a failure
// to inspect it counts as a character device.
bool HasStdinPipe(int fd);

}  // namespace pelmo::entry
