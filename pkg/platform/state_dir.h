// A project state folder held open as one directory descriptor, and the
// process-wide set of such folders that Env's single steps go through.
//
// A project folder arrives with a checkout, and so can every name under its
// .pelmo: `.pelmo/backups -> ~/.config/autostart`, `.pelmo/logs -> /elsewhere`,
// a tasks file that is a link to another project's. Checking names before
// using them races with whoever swaps them; so the folder is opened once,
// after its owner check on the descriptor, and everything beneath it is
// reached relative to that descriptor with no link followed at any level:
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) for the folders on the way
// where the kernel has it (Linux 5.6), a walk of O_NOFOLLOW opens one level
// at a time where it has not, then the *at call of the step on the last name
// with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW.
//
// Anchoring is by path, so callers keep passing paths: a step on a path that
// lies lexically beneath an anchored folder (both made absolute and
// lexically normal; ".." is resolved in the text, never through a link) goes
// through the folder's descriptor, whatever code made the path. Nothing
// beneath it is then made, re-moded, listed, renamed or deleted by path.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

class StateDir;
namespace detail {
// The anchors' own way to keep a folder they opened themselves.
struct StateDirMaker {
  static std::shared_ptr<StateDir> Make(std::string path, UniqueFd fd);
};
}  // namespace detail

// One opened state folder. Safe for concurrent use (it never changes).
class StateDir {
 public:
  // Opens the folder at path with O_DIRECTORY | O_NOFOLLOW (a link only when
  // allow_link: the user trusts the folder it lies in) and judges what was
  // opened with CheckOwnedByUs. Errors read "<path>: <why>" ("is a symbolic
  // link", "not a directory", "owned by uid 65534, ..."); ENOENT is told by
  // errs::Is(..., kNoStateDir).
  static errs::Result<std::shared_ptr<StateDir>> Open(const std::string& path, bool allow_link);

  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  // Absolute and lexically normal.
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  friend struct detail::StateDirMaker;
  StateDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

inline constexpr errs::Sentinel kNoStateDir{"no such folder"};

// Anchors the state folder at path for the rest of the process: every Env
// step on a path at or beneath it goes through its descriptor (see the file
// comment). `opened` is the folder already opened by the caller's check;
// without it the folder is opened when a step first needs it, and a missing
// folder is made by the first MakeDir of it (EnsureDir), by path (it lies in
// the project folder, not beneath itself). A folder that cannot be opened
// (gone, swapped for a link, not the user's) fails the steps beneath it
// with ENOENT, ELOOP or EPERM. Anchoring a path again keeps the first
// anchor (an opened folder given later fills one not opened yet). Safe for
// concurrent use.
void AnchorStateDir(const std::string& path, bool allow_link, std::shared_ptr<StateDir> opened = nullptr);

// Whether path is at or lexically beneath an anchored folder.
bool BeneathStateDir(const std::string& path);

// Tests: resolve with the walk of O_NOFOLLOW opens even where the kernel has
// openat2, so both ways are tried.
void ForceNoFollowWalk(bool on);

namespace detail {

// Where one single step acts: the *at call's directory and name. Outside
// every anchor: AT_FDCWD and the path as given (the step runs as it always
// did). Beneath one: the descriptor of the last name's folder, reached
// without a link, the last name, and `beneath` set (the step must not follow
// a link at that name either). err != 0: the folder could not be reached
// and the step fails with it.
struct At {
  int dir = AT_FDCWD;
  std::string name;
  bool beneath = false;
  int err = 0;
  UniqueFd hold;  // keeps dir open when it is not the anchor's own
};
At Locate(const std::string& path);

// err as an open with O_NOFOLLOW | O_DIRECTORY (or O_PATH) gave it for name
// in dir, with a link there told as the link it is (ELOOP, as openat2
// tells it) instead of as no directory (ENOTDIR).
int LinkAsLoop(int dir, const char* name, int err);

}  // namespace detail
}  // namespace pelmo::platform
