// What the entry hands each front end, and the seams where the front ends
// plug in. The program's main() fills FrontEnds with the front ends this
// build has; a command whose front end is absent fails with a one-line error.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/compose/frontend.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::config {
struct Config;
}

namespace pelmo::entry {

// The REPL's and one-shot mode's settings, as the entry fills them: one
// record the front ends take as it is.
using FrontEndOptions = compose::FrontEndOptions;

// A running Agent Client Protocol server.
class ACPServer {
 public:
  virtual ~ACPServer() = default;
  // Serves until the client closes standard input or ctx ends; the
  // cancellation error when cancelled.
  virtual errs::Status Serve(const kit::Context& ctx) = 0;
  // Shows an error to every open protocol session.
  virtual void BroadcastError(const std::string& message) = 0;
};

// The self-update start-up check's settings.
struct SelfUpdateOptions {
  std::string ManifestURL;
  std::string CurrentVersion;
  bool Force = false;
  std::function<void(const std::string&)> Logf;
};

struct UpgradeRequest {
  std::string ManifestURL;
  std::string CurrentVersion;
  bool Force = false;
  bool Check = false;
  bool NoRestart = false;
  std::FILE* Stdout = nullptr;
  std::FILE* Stderr = nullptr;
};

struct FrontEnds {
  // Each gives the process exit status (0 at a normal end).
  std::function<int(const kit::Context&, const FrontEndOptions&)> repl;
  std::function<int(const kit::Context&, const FrontEndOptions&)> oneshot;
  // The HTTP API on addr until ctx ends.
  std::function<errs::Status(const kit::Context&, const config::Config&, const std::string& cwd,
                             const std::string& addr)>
      serve;
  std::function<errs::Result<std::unique_ptr<ACPServer>>(std::FILE* in, std::FILE* out, const config::Config&,
                                                         const std::string& cwd, const std::string& version)>
      acp;
  // The background update check (REPL, serve, acp).
  std::function<void(const kit::Context&, bool auto_check, const SelfUpdateOptions&)> startup_maintenance;
  // `pelmo upgrade` past its restarted-child check.
  std::function<errs::Status(const kit::Context&, const UpgradeRequest&)> upgrade;
};

// The sessions saved for a working directory, newest first (ids only).
using SessionLister = std::function<errs::Result<std::vector<std::string>>(const std::string& cwd)>;

// The answer to asking for a saved session as its one writer, for the front
// end about to open it: this process's hold, or who has it open elsewhere.
// Neither (the lock could not be asked for): the front end finds out itself.
struct SessionClaim {
  std::shared_ptr<session::Hold> hold;
  std::string held_elsewhere;  // "session <id> is open in another pelmo process (pid <n>)"; empty: not refused
  std::string how_to_free;     // what a refusal adds: the way to free it ("; close it there, or ...")
};
using SessionClaimer = std::function<SessionClaim(const std::string& cwd, const std::string& id)>;

// A session file the lister leaves out because it cannot be read, once it
// has been set aside.
struct UnreadableSession {
  std::string path;        // where it was
  std::string reason;      // why it cannot be read
  std::string moved_to;    // where it is now; empty when it could not be moved
  std::string move_error;  // why it could not be moved
};

// Sets aside the session files of a working directory that cannot be read
// and whose id is `id` (exact) or begins with it, and gives them.
using UnreadableSetAside =
    std::function<std::vector<UnreadableSession>(const std::string& cwd, const std::string& id, bool exact)>;

}  // namespace pelmo::entry
