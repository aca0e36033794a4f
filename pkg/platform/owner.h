// Whether a file or folder may be taken as this user's own: the one rule
// behind every "is this ours" in pelmo (project state folders, the files a
// project holds for pelmo to act on, private folders, the history daemon's
// pid file).
//
// The rule, as a version-control tool's "safe directory" check but stricter
// about writers: the owner is the effective user, others may never write
// it, and its group may write it only when that group is the owner's private
// group. A private group is the owner's primary group (in /etc/passwd) that
// no one else belongs to: its /etc/group line lists no member but the owner,
// and no other account in /etc/passwd has it as primary group. That is the
// one-group-per-user scheme of Debian's adduser, under which umask 002 makes
// folders 0775 that only the owner can write through. The two files are read
// rather than the name service: an account or group only a directory service
// knows cannot be seen there to have no other member, so a group-writable
// folder of such an account is refused (as it was before group write was
// allowed at all).
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::platform {

// The rule above, judged on what stat said of an entry (a link is judged as
// a link: its own mode means nothing, so only its owner counts). The error's
// text says why: "owned by uid 65534, not by this user (uid 1000)", "a link
// owned by uid 65534, ...", "writable by others (mode 0777)", "writable by
// its group gid 100, which is not this user's private group (mode 0775)".
errs::Status CheckOwnedByUs(const FileInfo& info);

// The rule for what lies at path: a link must be the user's own and what it
// leads to is judged in turn (under a state folder anchored in Env no link
// is followed, so there a link is refused as one). Nothing at path passes:
// there is nothing to take. An entry that cannot be examined fails with the
// reason.
errs::Status CheckOwnedByUs(const std::string& path);

// Whether a folder may hold a file that this user takes as their own
// writing wherever it lies (a file named on a command line, in /tmp say):
// no other account can put an entry there or take one of ours away. It is
// this user's or root's, and either sticky (a /tmp: the kernel lets no one
// else rename or remove our entries, nor follows their links there) or
// writable by no one but its owner, the owner's private group excepted.
// The error says why: "owned by uid 65534, not by this user (uid 1000) or
// root", "writable by group or others (mode 0777), and not sticky".
errs::Status CheckFolderHoldsOurs(const FileInfo& folder);

// Whether gid is the private group of the account uid (see above).
bool IsPrivateGroup(gid_t gid, uid_t uid);

// Tests: read the account and group files from these paths instead of
// /etc/passwd and /etc/group (empty strings: back to those).
void SetAccountFilesForTesting(const std::string& passwd, const std::string& group);

}  // namespace pelmo::platform
