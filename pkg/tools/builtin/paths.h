// Turning the paths the model writes into clean absolute paths, the guard
// that keeps the writing tools away from pelmo's own configuration files, and
// the byte-bounded cut of a long text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/env.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Lexical clean-up with the rules of Go's path.Clean: repeated separators
// collapse, "." elements go, "x/.." pairs cancel ("/.." stays "/"), no
// trailing separator, and an empty result is ".". Nothing on disk is
// consulted; symbolic links are not followed.
std::string CleanPath(std::string_view path);

// The last element of a slash-separated path (a view into p; p itself when
// it has no slash), and everything before the last slash ("." when there is
// none, "/" for a name in the root). Lexical; no clean-up.
std::string_view BaseName(std::string_view p);
std::string_view DirName(std::string_view p);

// An absolute, clean path for a path argument: an absolute path is only
// cleaned, any other is joined to the working directory first (so a path
// that leaves it with ".." is taken as written). The one failure is an empty
// path: "empty path".
errs::Result<std::string> ResolvePath(const std::string& cwd, const std::string& path);

// True exactly when the last element of the path is "config.toml" and the
// element before it is ".pelmo" (byte for byte). Lexical.
bool IsPelmoConfigFile(const std::string& abs_path);

// IsPelmoConfigFile for the path as written and for the file a write to it
// would really change: its links are followed where the kernel would follow
// them (a link "notes.toml" to ~/.pelmo/config.toml, or a directory link to
// a .pelmo, are caught). Also
// true when the path is the same file (device and inode) as the user's
// config.toml or, given the session's project state directory, the
// project's: a hard link has any name.
bool TargetsPelmoConfigFile(const std::string& abs_path, const std::string& project_dir = "");

// The refusal the writing tools answer a configuration file with.
std::string ConfigEditRefusal(const std::string& path);

// Why path may not be used when one of its links is another account's in a
// sticky world-writable folder, which the kernel would not follow for the
// user (links.h); nullopt for any other path, a missing one included.
std::optional<std::string> ForeignLinkRefusal(const std::string& abs_path);

// Where a write to abs_path lands when a link along it leads out of the
// working directory cwd: the file the link names (resolved by the one link
// rule, platform/links.h), judged against cwd with its own links resolved
// (Env::CheckInside). nullopt when no link leads out: none along the path,
// one that stays inside cwd, or one that may not be followed (the call is
// refused for it anyway).
std::optional<std::string> LinkTargetOutside(const std::string& abs_path, const std::string& cwd);

// What a writing tool's result adds after naming abs_path, so the model
// and the user learn which file really changed: " (through a link to
// <target>, outside the working directory)", or empty.
std::string LinkTargetNote(const std::string& abs_path, const std::string& cwd);

// The LinkedTargets answer of a tool whose input names one file in "path".
std::vector<tools::LinkedTarget> LinkedTargetsOfPathArg(std::string_view input, const std::string& cwd);

// Why a call may not write to target, the file the links along abs_path
// lead to as the write resolves them; nullopt when it may. A call that a
// permission gate approved writes through a link out of the working
// directory cwd only to a file the gate's question named
// (tools::LinkedTargetsOf): a link made or swapped since it was judged is
// refused, not followed. A call no gate judged (a front end without one)
// follows links where the kernel would.
std::optional<std::string> UnaskedLinkRefusal(const kit::Context& ctx, const std::string& abs_path,
                                              const std::string& target, const std::string& cwd);
// The same for where abs_path's links lead now: for a tool to refuse before
// it reads or keeps a copy of a file it may not write. The write judges
// again what it resolves then.
std::optional<std::string> UnaskedLinkRefusal(const kit::Context& ctx, const std::string& abs_path,
                                              const std::string& cwd);

// Replaces the file at abs_path through its links (Env::
// WriteFileAtomicThroughLink), judging by UnaskedLinkRefusal the very file
// the write resolves and replaces.
errs::Status WriteThroughLinks(platform::Env& env, const kit::Context& ctx, const std::string& abs_path,
                               const std::string& cwd, std::string_view content, mode_t mode);

// True when the file at path (its links followed) is one of pelmo's own
// secret files (secret_files.h): the model sees those masked, so it can
// neither change them knowingly nor be shown them in an edit's diff.
bool TargetsPelmoSecretFile(const std::string& abs_path, const std::string& project_dir);

// The refusal the writing tools answer such a file with.
std::string SecretEditRefusal(const std::string& path);

// text when it fits in limit bytes (cut flag false); otherwise its first
// limit bytes with every invalid UTF-8 sequence removed (a character cut in
// two at the end included), followed by "\n... [truncated N bytes]" where N
// is the text's length minus the kept part's (cut flag true).
std::pair<std::string, bool> Snippet(std::string_view text, size_t limit);

// Go's text of a failed file operation: "<op> <path>: <reason>", the reason
// as strerror gives it with a lower-case first letter.
std::string PathErrorText(std::string_view op, const std::string& path, int err);

}  // namespace pelmo::tools::builtin
