// The files and clocks of the machine, behind one interface, so that the
// stores (sessions, the cold store, the configuration writer) can be run
// against a full disk, a failed rename or a stalled fsync in tests.
//
// The virtual methods are single steps (one open, one write(2), one fsync,
// one rename...), each giving 0 or an errno. The operations built on them
// (WriteFileAtomic, CreateFileAtomic, AppendFile, EnsureDir...) are the same
// code for every Env: an Env that fails one step shows how the whole
// operation copes with it (the temporary removed, the old file kept).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

struct FileInfo {
  enum class Type { kRegular, kDirectory, kSymlink, kOther };
  Type type = Type::kOther;
  int64_t size = 0;
  mode_t mode = 0;  // the permission bits (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::system_clock::time_point mtime{};
};

// The FileInfo of what fstat/lstat reported.
FileInfo FileInfoOf(const struct stat& st);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory, or a link to one
  ino_t ino = 0;        // the inode the entry names (of the link itself for a link)
};

// Why OpenRegularFile or ReadBounded refused a file (errs::Is tells).
inline constexpr errs::Sentinel kNotRegularFile{"not a regular file"};
inline constexpr errs::Sentinel kFileTooLarge{"file too large"};
inline constexpr errs::Sentinel kLinkRefused{"is a symbolic link"};
inline constexpr errs::Sentinel kOutsideFolder{"lies outside its folder"};
inline constexpr errs::Sentinel kNotOurs{"not this user's own"};

// What a read may take in. Files pelmo reads by itself come with a project
// folder, a model or a vendor, so any of them can be a link, a FIFO, a
// device or a huge file; a file the user names is read the same way with
// looser limits. Written in this order with designated initializers:
// env.ReadBounded(path, {.max_bytes = kCap, .follow_links = false}).
struct ReadLimits {
  // REQUIRED (> 0): no more than this many bytes are ever held. A file pelmo
  // writes itself and reads back whole (a session) passes its own generous
  // cap.
  int64_t max_bytes = 0;
  // A larger file: false refuses it (kFileTooLarge); true gives its first
  // max_bytes bytes, and BoundedFile::size says how large it is.
  bool keep_prefix = false;
  // Non-empty: what was opened must lie inside this folder once every link
  // (in the path and in the folder's own path) is resolved; refused with
  // kOutsideFolder otherwise, so a planted link cannot carry a file of the
  // user's (a key, a config) into the prompt.
  std::string inside = {};
  // false: a link as the last element is refused (kLinkRefused). Beneath an
  // anchored state folder no link is ever followed (state_dir.h).
  bool follow_links = true;
  // true: what was opened must be this user's own (CheckOwnedByUs, judged
  // on the descriptor, so nothing swapped in after a check passes): refused
  // with kNotOurs otherwise, for the state a project folder holds for pelmo
  // to act on (timed prompts, background jobs).
  bool owned_by_us = false;
  // true: the folder holding the file, and each folder holding a link
  // followed on the way to it, must be one where no other account could
  // have put that entry (CheckFolderHoldsOurs), judged on the folders the
  // open walks through: refused with kNotOurs otherwise. With owned_by_us,
  // for a file the user names as their own writing, wherever it lies (task
  // texts). REQUIRES follow_links; beneath an anchored state folder, whose
  // folders are the user's own, there is no walk to judge.
  bool folders_hold_ours = false;
};

// Why a file of size bytes is refused under a cap of max_bytes: "read
// <path>: <size> bytes, over <max_bytes>" (errs::Is tells kFileTooLarge).
// ReadBounded's refusal, for readers that judge a file by its size first.
errs::Error FileTooLarge(const std::string& path, int64_t size, int64_t max_bytes);

struct BoundedFile {
  std::string data;  // the bytes read: the whole file, or its first max_bytes
  int64_t size = 0;  // the size of the whole file
  bool cut() const { return static_cast<int64_t>(data.size()) < size; }
};

// The single steps below act on a path as given, except on a path at or
// beneath a state folder anchored with AnchorStateDir (state_dir.h): there
// they reach it through the folder's descriptor and follow no link at any
// level (a link is an entry like any other: Stat tells kSymlink, Open and
// ListDir fail with ELOOP), whatever follow_links asks.
class Env {
 public:
  virtual ~Env() = default;

  // ---- clocks ----
  virtual std::chrono::system_clock::time_point Now();
  virtual std::chrono::steady_clock::time_point SteadyNow();

  // ---- single steps: 0 or an errno ----
  // open(2) of path; on success out holds the descriptor.
  virtual int Open(const std::string& path, int flags, mode_t mode, UniqueFd& out);
  // One write(2) of (a prefix of) data to fd, open on path; `wrote` is how
  // much went out. EINTR is retried.
  virtual int WriteSome(int fd, const std::string& path, std::string_view data, size_t& wrote);
  // One read(2) of up to size bytes; got = 0 at the end. EINTR is retried.
  virtual int ReadSome(int fd, const std::string& path, char* buf, size_t size, size_t& got);
  virtual int Sync(int fd, const std::string& path);
  // rename(2): replaces what is at to.
  virtual int Rename(const std::string& from, const std::string& to);
  // Renames only when nothing is at to (EEXIST otherwise, also when it
  // appears at the same moment); EINVAL or ENOSYS where the file system
  // can't (the callers fall back to Link).
  virtual int RenameNoReplace(const std::string& from, const std::string& to);
  // link(2).
  virtual int Link(const std::string& from, const std::string& to);
  // unlink(2).
  virtual int Remove(const std::string& path);
  // rmdir(2) of an empty directory.
  virtual int RemoveDir(const std::string& path);
  // readlink(2) of the link at path.
  virtual int ReadLink(const std::string& path, std::string& target);
  // symlink(2): makes path a link to target.
  virtual int MakeSymlink(const std::string& target, const std::string& path);
  // mkdir(2) of one level (the umask applies).
  virtual int MakeDir(const std::string& path, mode_t mode);
  // Sets the permission bits of the directory or regular file at path,
  // through a descriptor of what was opened: a link there is never followed
  // (ELOOP), anything else is not touched (EINVAL). Never chmod(2) by path.
  virtual int SetMode(const std::string& path, mode_t mode);
  // stat(2), or lstat(2) when follow_links is false.
  virtual int Stat(const std::string& path, FileInfo& out, bool follow_links = true);
  // The names in dir, "." and ".." left out, in no particular order; dir is
  // opened and listed through its descriptor.
  virtual int ListDir(const std::string& dir, std::vector<DirEntry>& out);

  // ---- operations built on the steps (see atomic_file.h for the rules) ----
  // Flushes the entries of the directory dir, so that what was renamed or
  // made in it survives a power cut; 0 or the errno of the open or the sync.
  int SyncDir(const std::string& dir);
  // All of data, again after a short write; 0 or the errno of the write
  // that failed (what went out before it stays written).
  int WriteAll(int fd, const std::string& path, std::string_view data);
  // What fd gives until its end, appended to out until out holds limit
  // bytes (never more); 0 or an errno. A reader with a cap asks for one
  // byte past it: a file that grew beyond it shows so, and no more of it
  // is held.
  int ReadAll(int fd, const std::string& path, std::string& out, size_t limit = SIZE_MAX);
  // Opens path for reading only when it is a regular file: the one opener
  // of every reader. The open never blocks (a FIFO or a device under the
  // name, also one swapped in after a check, cannot hang the caller) and,
  // unless follow_links, a link as the last element is refused
  // (kLinkRefused) rather than followed. info, when given, gets what fstat
  // says of what was opened, also when it is refused with kNotRegularFile
  // (its type then says what it is). open_err, when given, gets the errno of
  // the open itself (0 when it succeeded, or failed for a reason no errno
  // tells): whether the file is absent is told by the open, not by a second
  // look at a name another process may create or remove meanwhile.
  // folders_hold_ours: as ReadLimits says (kNotOurs). Errors read "<op>
  // <path>: <reason>".
  errs::Status OpenRegularFile(const std::string& path, bool follow_links, UniqueFd& out, FileInfo* info = nullptr,
                               int* open_err = nullptr, bool folders_hold_ours = false);
  // The one reader of whole files: a regular file only (kNotRegularFile
  // otherwise), at most limits.max_bytes held (kFileTooLarge, or the prefix
  // with keep_prefix), and the rest of the limits above. nullopt when
  // nothing is at path (a dangling link included). info, when given, gets
  // what fstat said of the file (its size the size seen, also when refused
  // as too large). Errors read "<op> <path>: <reason>".
  errs::Result<std::optional<BoundedFile>> ReadBounded(const std::string& path, const ReadLimits& limits,
                                                       FileInfo* info = nullptr);
  // Whether path, once its links are resolved, lies inside folder (also
  // resolved), or is it: the one "is this inside that folder" of pelmo
  // (automatic reads, trusted project folders). A path that does not exist
  // yet is judged by its nearest existing ancestor, so a folder about to be
  // made under a linked parent is refused too. kOutsideFolder when it does
  // not.
  errs::Status CheckInside(const std::string& path, const std::string& folder);

  // Opens path for appending (created with exactly mode when missing) the way
  // every appending writer must: a link as the last element is refused
  // (kLinkRefused), anything but a regular file too (kNotRegularFile; a FIFO
  // never blocks the open), so a planted `.pelmo/x.log -> ~/.bashrc` is
  // never written.
  errs::Status OpenForAppend(const std::string& path, mode_t mode, UniqueFd& out);
  // Appends data to the file at path (opened by OpenForAppend) in one
  // write(2) on an O_APPEND descriptor, so that concurrent appenders never
  // interleave inside it.
  errs::Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);
  // Replaces the file at path (see atomic_file.h) without ever writing
  // through a link: a symbolic link at path is refused (kLinkRefused: "write
  // <path>: is a symbolic link") and the file it names left alone. The final
  // rename replaces whatever is at the name itself, so a link made there
  // meanwhile is replaced, not followed.
  errs::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
  // WriteFileAtomic for a file of the user's own that may be a link into a
  // dotfiles folder (their ~/.pelmo/config.toml): the file the link names is
  // replaced and the link kept. Never for a file under a project folder.
  // check, when given, is shown the file the links lead to, the one then
  // written, before anything is written; its error is the write's.
  errs::Status WriteFileAtomicThroughLink(const std::string& path, std::string_view data, mode_t mode = 0644,
                                          const std::function<errs::Status(const std::string& target)>& check = {});
  errs::Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
  std::vector<std::string> RemoveStaleTemps(const std::string& dir,
                                            const std::function<bool(std::string_view name)>& ours,
                                            std::chrono::seconds min_age = std::chrono::seconds(60));
  errs::Result<std::string> MoveAside(const std::string& path);
  errs::Result<std::string> KeepCopyAside(const std::string& path, std::string_view data);
  // Creates path level by level; each level made gets exactly mode (the
  // umask does not apply; set with SetMode on the level made), existing
  // levels are left as they are.
  errs::Status EnsureDir(const std::string& path, mode_t mode = 0755);
  // EnsureDir with 0700, then the folder must pass CheckOwnedByUs (a
  // directory, not a link) and is closed to group and others.
  errs::Status EnsurePrivateDir(const std::string& path);
  // Removes path and, for a directory, everything beneath it, as rm -r
  // would: a link is removed as a link, never followed. Nothing at path is
  // no error; the first failure stops it ("remove <path>: <reason>").
  errs::Status RemoveTree(const std::string& path);

 private:
  // The error of an open of path that failed with err; with links refused,
  // a symbolic link there is told as kLinkRefused.
  errs::Error OpenError(const std::string& path, int err, bool links_refused);
};

// The process-wide environment: the machine's own files and clocks.
Env& RealEnv();

}  // namespace pelmo::platform
