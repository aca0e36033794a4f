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
  SessionClaimer claim_session;            // empty: --resume takes no session's part of the lock
  BuildFacts build;
};

// Parses args (without the program name), runs one command and gives the
// process exit status.
int Main(const std::vector<std::string>& args, Env env);

// The value --resume takes when given bare: the newest session.
inline constexpr const char* kLastSession = "__last__";

// The session --resume opens, held for the front end.
struct Resumed {
  std::string id;  // empty: a new session
  std::shared_ptr<session::Hold> hold;  // this process's hold on it, when a claimer was given
  // The newer sessions a bare --resume passed over because another process
  // has them open, one text each ("session <id> is open in another pelmo
  // process (pid <n>)").
  std::vector<std::string> passed_over;
};

// The session that --resume names: none for an empty value; for
// "__last__" the newest session no other process has open (a bare --resume
// continues the conversation the user left, and one still open in another
// terminal is not that one); else an exact id or the one id it begins,
// refused when another process has it open. When the value names no
// readable session but session files that cannot be read (the exact id's
// file first), those are set aside and the error names each one and where
// it went. With a claimer, the chosen session is held from here on.
errs::Result<Resumed> ResolveResume(const std::string& value, const std::string& cwd, const SessionLister& sessions,
                                    const UnreadableSetAside& unreadable = nullptr,
                                    const SessionClaimer& claim = nullptr);

// "pelmo <version>\n" then the commit and build-time lines that are known.
std::string VersionText(const BuildFacts& facts);

// Standard input counts as a pipe unless it is a character device; a failure
// to inspect it counts as a character device.
bool HasStdinPipe(int fd);

}  // namespace pelmo::entry
