// The one gate of pelmo's automatic reads of the files a project holds for
// the system prompt: instruction files (AGENTS.md, CLAUDE.md) and agent
// profiles' personas. Their text becomes binding rules or the agent's voice,
// so it must be the user's own writing, not a stranger's:
//
//  - the file and every folder from the project to it pass the ownership
//    rule (owner.h: the user's own, writable by no other account, the
//    owner's private group excepted), as a project state folder must;
//  - a link there (the user's own) may lead anywhere inside the project's
//    boundary (LinkBoundary), where the target and the folders on its way
//    pass the same rule; out of it only where the user trusts the folder
//    ([projects] trusted, or the user's own state folder), and then only to
//    a file of the user's own;
//  - nothing under the user's state folders (~/.pelmo: keys, sessions) is
//    read for a project, whatever leads there.
//
// Whatever exists and is not read is told to the caller with the reason, so
// that the user can be told: nothing is passed over in silence. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::platform {

// A file was there and was not read (errs::Is tells); the error's text is
// the reason alone ("owned by uid 65534, not by this user (uid 1000)"), for
// the caller to name the file in its own sentence.
inline constexpr errs::Sentinel kPassedOver{"passed over"};

struct ProjectFileRead {
  // REQUIRED: the file, as the project names it.
  std::string path;
  // REQUIRED: the folder the read starts from (the working folder, the
  // folder holding a profile): every folder between it and the file's own
  // folder, both included, must pass the ownership rule.
  std::string from;
  // A link at path may lead anywhere inside this folder. Empty: only inside
  // the file's own folder.
  std::string boundary = {};
  // The user trusts the folder the file lies in: a link leading out of
  // boundary is followed to a file of the user's own.
  bool trusted = false;
  // The file lies in the user's own state folder (their profiles), so its
  // private folders are no bar.
  bool users_state = false;
  // REQUIRED (> 0), and keep_prefix: as ReadLimits.
  int64_t max_bytes = 0;
  bool keep_prefix = false;
};

// nullopt when nothing is at path (a link to nothing included); kPassedOver
// when something is and it is not taken (also a FIFO, a folder, a file that
// cannot be opened). The checks of the file itself are made again on the
// descriptor read, so a file swapped in after them is not taken either.
errs::Result<std::optional<BoundedFile>> ReadProjectFile(const ProjectFileRead& read);

// The folder links of a project's files may lead anywhere inside, for a
// session working in cwd: the nearer to cwd of the repository root (the
// nearest folder at or above cwd holding an entry named .git) and the
// folder holding state_dir (the session's project state folder, unless it
// is the user's own). Never the home folder or a folder above it (a home
// kept as a dotfiles repository would open every file of the user's), nor
// a folder holding the user's state folder. Empty when there is none.
std::string LinkBoundary(const std::string& cwd, const std::string& state_dir);

// Whether dir holds an entry named .git (a folder, or a worktree's file).
bool IsRepositoryRoot(const std::string& dir);

// Whether path lies in one of the user's own state folders (~/.pelmo, the
// configured one), links resolved: a file there is the user's own
// (ProjectFileRead::users_state), also when a session in a folder with no
// state folder of its own takes the user's for its project's.
bool InUsersStateFolder(const std::string& path);

}  // namespace pelmo::platform
