// One writer per session across processes.
//
// A process that has a session open holds an exclusive lock on a small file
// beside the session file ("<name>.jsonl.lock") for as long as it has the
// session open; a second process that asks for the session is refused and
// told who has it. The lock is an open-file-description lock
// (platform::FileLock): it goes with its holder however the holder ends (a
// crash, kill -9 included), and programs the holder starts never get it (the
// descriptor is close-on-exec). The holder writes its pid and host name into
// the file, which is all a refused opener reads.
//
// Within one process a session is held once: every Hold of one session
// shares that one lock (the agent rebuilt for a mode switch, the copy a fork
// saves, the turn that saves), and the lock is let go, and its file removed,
// when the last Hold of it goes.
//
// Every function here is safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/platform/filelock.h"

namespace pelmo::session {

// The process that has a session open.
struct Holder {
  int64_t pid = 0;   // 0: not known (its note could not be read)
  std::string host;  // its host name; empty: not known
};

// "session <id> is open in another pelmo process (pid <pid>)", with " on
// <host>" when the holder runs on another host.
std::string HeldElsewhereText(std::string_view id, const Holder& holder);
// What a refusal to open such a session adds, so the user knows how to get
// at it: the holder can let it go, or branch off and leave it free.
inline constexpr char kHowToFreeASession[] =
    "; close it there, or type /fork there to go on in a copy and leave this session free";
// HeldElsewhereText + kHowToFreeASession, for a refusal.
std::string HeldElsewhereRefusal(std::string_view id, const Holder& holder);

// This process's hold on one session, shared through shared_ptr (neither
// copied nor moved); the lock goes with the last handle of the session, or
// with its Release.
class Hold {
 public:
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // The lock file.
  const std::string& path() const { return path_; }
  // Lets go of this handle now rather than when it is destroyed (the
  // session stays held while other handles of it live). Idempotent.
  void Release();

 private:
  friend struct HoldTable;
  explicit Hold(std::string path) : path_(std::move(path)) {}

  std::string path_;
  bool released_ = false;  // guarded by the table's lock
};

// The answer to asking for a session: either this process's hold, or who
// has the session open.
struct Claim {
  std::shared_ptr<Hold> hold;            // set: the session is this process's to write while it keeps this
  std::optional<Holder> held_elsewhere;  // set (hold empty): another process has the session open
};

// Takes this process's hold on the session whose lock file is lock_path, or
// another handle of the hold it already has. When the lock file of a hold
// this process has was removed or replaced meanwhile, the lock is taken
// again at the path. An error when the lock cannot be asked for at all (the
// folder is missing or not writable); a lock held elsewhere is no error but
// Claim::held_elsewhere. REQUIRES: the lock file's folder exists.
errs::Result<Claim> ClaimSession(const std::string& lock_path);

// The lock file that guards a session file.
std::string LockPathFor(const std::string& session_path);

// The steps ClaimSession takes at a lock file, which tests replace to put a
// rival's moves between them (a holder that removes its file and lets go
// just then). Empty members are the real steps. Not for use while claims
// are under way.
struct ClaimSteps {
  // Takes the lock when free at once (platform::FileLock::TryAcquire).
  std::function<errs::Result<std::optional<platform::FileLock>>(const std::string& path)> try_acquire;
  // The note of the lock file at path; nullopt when the file is gone.
  std::function<errs::Result<std::optional<std::string>>(const std::string& path)> read_note;
  // Waits before the note of a holder that has not written it yet is read again.
  std::function<void()> note_wait;
};
void SetClaimStepsForTesting(ClaimSteps steps);

}  // namespace pelmo::session
