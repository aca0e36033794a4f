// Where pelmo keeps its state: the user state directory (~/.pelmo unless
// overridden) and the project state directory (the nearest .pelmo directory
// at or above a working directory). Nothing here creates a directory;
// callers create what they write into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/platform/owner.h"

namespace pelmo::platform {

// Sets the process-wide override of the user state directory (from
// --config-dir or PELMO_CONFIG_DIR). Used as given, not joined with ".pelmo".
void SetUserConfigDir(std::string dir);

// The override when set, else ".pelmo" in the home directory.
std::string UserConfigDir();

// The project state directory for a start directory, and the ".pelmo"
// directories the upward search passed over on its way (nearest first), one
// sentence each naming the directory and why.
struct ProjectDirSearch {
  std::string dir;
  std::vector<std::string> passed_over;
};

// What the caller (pelmo's configuration) decides for the search.
struct ProjectDirRules {
  // Absolute folders the user trusts: a ".pelmo" that is a link is taken
  // only at or under one of them (or as the user's own state folder).
  std::vector<std::string> trusted = {};
  // The folder under which a start whose own ".pelmo" is passed over gets a
  // state folder of the user's own ("<fallback_parent>/<UniqueFileName of
  // the absolute start>", bounded by PathFileName). Empty: start/.pelmo is
  // given all the same, and nothing can be written there through Env.
  std::string fallback_parent = {};
};

// The nearest ".pelmo" directory at or above start that is the user's own:
// opened as a StateDir (O_NOFOLLOW; a link only in a trusted folder or as
// the user's own state folder) and accepted by CheckOwnedByUs on what was
// opened. A ".pelmo" that is a file, another account's, writable by others,
// or a link in a folder not trusted is passed over and the search goes on
// upward. When no level has an acceptable one, start/.pelmo whether or not
// it exists; but when that is itself the folder passed over, the fallback
// folder above, so nothing of the user's is written where another account
// reads it, nor read from where it writes.
//
// The folder given is anchored in Env (AnchorStateDir) for the rest of the
// process, already opened when it exists: everything beneath it is then
// reached through that one descriptor, with no link followed. The user's own
// state folder (UserConfigDir, HomeStateDir), when it is the answer, is not
// anchored: no project brings it, and its config.toml may be a link into the
// user's dotfiles.
ProjectDirSearch FindProjectConfigDir(const std::string& start, const ProjectDirRules& rules);

// ".pelmo" in the home directory, whatever the override says: the history
// daemon's pid file and databases live there for every pelmo process.
std::string HomeStateDir();

// Whether dir is the user's own state folder (UserConfigDir or HomeStateDir,
// by name, or the same folder under another name, as a linked home gives).
// No project brings it, and a session whose project state folder is that
// one has no project state of its own: a folder under the home folder
// without a .pelmo finds the user's, which every such folder shares, so
// nothing kept there is the project's.
bool IsUserStateDir(std::string_view dir);

// A name taken from outside (a session id) made safe as one file-name
// element: "/", backslash, ".." and control characters (NUL included) each
// become "_", so the name can never leave the folder it is joined to; an
// empty result becomes "unknown".
std::string SafeFileName(std::string_view name);

// Like SafeFileName, but one to one, for names that must never share a file
// (session ids from clients and the command line): a name without "/",
// backslash, "..", "~" or control characters is kept as it is; any other
// name (the empty one too) becomes SafeFileName of it, "~" and the bytes of
// the name in lower-case hex. Kept names hold no "~" and the hex after the
// last "~" gives the name back, so "a/b" and "a_b" never meet.
std::string UniqueFileName(std::string_view name);

// The longest file-name element the file systems we run on take (NAME_MAX).
inline constexpr size_t kMaxNameBytes = 255;

// The one way a file-name element is made from a path (the sessions folder
// of a working directory, the state folder of a project whose own .pelmo is
// passed over). name is the caller's spelling of path as one element; it is
// the answer when it fits in kMaxNameBytes, so folders already named stay
// found. A longer one is cut (never inside a UTF-8 character) to leave room
// for "~" and the SHA-256 of the whole path in lower-case hex: bounded, and
// two long paths that begin alike still get names of their own.
std::string PathFileName(std::string_view name, std::string_view path);

// path made absolute against the working directory and lexically clean:
// "a/./b/" and "a/b" alike, no trailing separator, "" the working directory
// itself. Only cleaned when the working directory cannot be read.
std::string AbsolutePath(std::string_view path);

// Whether path is folder or lies beneath it, by their names alone, whole
// elements compared (".pelmorc" is not beneath ".pelmo"). Both absolute
// and clean (AbsolutePath).
bool PathBeneath(std::string_view folder, std::string_view path);

}  // namespace pelmo::platform
