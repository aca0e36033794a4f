// Following symbolic links the way the kernel follows them for this process
// when fs.protected_symlinks is on, whatever the sysctl says.
//
// In a sticky, world-writable folder (/tmp, a shared drop folder) any
// account can make a link, and it cannot be removed by the others. A link
// there that another account made, pointing at ~/.bashrc, turns a read of
// "/tmp/report.md" into a read of the user's file and a write into its
// replacement. The kernel refuses to follow such a link (EACCES) when the
// sysctl is on; code that resolves links itself (readlink, realpath, a walk
// of its own) goes around that refusal. So every place that follows a link
// by hand asks MayFollowLink at every link along the path, and the two
// walkers here do so for their callers.
#pragma once

#include <sys/stat.h>

#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

// Why a path was not followed (errs::Is tells). The error's text names the
// link, its owner and the folder.
inline constexpr errs::Sentinel kForeignLink{"a link of another account in a sticky world-writable folder"};

// The kernel's rule for following the link whose own details (lstat) are
// link, found in the folder whose details are dir: allowed unless the folder
// is both sticky and writable by others, and then only when the link is
// this process's (effective uid) or the folder owner's.
bool MayFollowLink(const struct stat& dir, const struct stat& link);

// Which folders OpenFollowingLinks passes through.
enum class WalkFolders {
  kAny,
  // Those holding a link it follows and the one holding what it opens must
  // pass CheckFolderHoldsOurs (owner.h): no other account could have put
  // the entry there, for a file the user names as their own.
  kHoldOurs,
};

// Opens path with flags (O_CREAT is not supported), following the links
// along it, the last element included, only where MayFollowLink allows. The
// walk goes element by element through descriptors, so a link swapped in
// while it runs is judged like any other, never followed unseen, and so is
// each folder `folders` asks to judge. 0, or an errno: ENOENT when a level
// is missing, ELOOP after 40 links, EACCES for a refused link, with *why
// (when given) then set to the kForeignLink text, EPERM for a refused
// folder, with *why then naming the folder and the reason.
int OpenFollowingLinks(const std::string& path, int flags, UniqueFd& out, std::string* why = nullptr,
                       WalkFolders folders = WalkFolders::kAny);

// The path with every link along it resolved under the same rule, where a
// write to path lands: the file a final link names (existing or not) in its
// real folder. From the first level that does not exist, the rest is
// appended as written. Errors: kForeignLink for a refused link, "resolve
// <path>: <reason>" otherwise (too many links, a missing level followed by
// "..", a file where a folder is needed).
errs::Result<std::string> ResolveLinks(const std::string& path);

}  // namespace pelmo::platform
