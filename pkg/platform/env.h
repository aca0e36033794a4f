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
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::system_clock::time_point mtime{};
};

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory, or a link to one
  ino_t ino = 0;        // the inode the entry names (of the link itself for a link)
};

// Why OpenRegularFile or ReadFileCapped refused a file (errs::Is tells).
inline constexpr errs::Sentinel kNotRegularFile{"not a regular file"};
inline constexpr errs::Sentinel kFileTooLarge{"file too large"};
inline constexpr errs::Sentinel kLinkRefused{"is a symbolic link"};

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
  // mkdir(2) of one level (the umask applies).
  virtual int MakeDir(const std::string& path, mode_t mode);
  // stat(2), or lstat(2) when follow_links is false.
  virtual int Stat(const std::string& path, FileInfo& out, bool follow_links = true);
  // The names in dir, "." and ".." left out, in no particular order.
  virtual int ListDir(const std::string& dir, std::vector<DirEntry>& out);

  // ---- operations built on the steps (see atomic_file.h for the rules) ----
  // All of data, again after a short write; 0 or the errno of the write
  // that failed (what went out before it stays written).
  int WriteAll(int fd, const std::string& path, std::string_view data);
  // What fd gives until its end, appended to out; 0 or an errno.
  int ReadAll(int fd, const std::string& path, std::string& out);
  // The whole regular file at path; nullopt when nothing is there. Anything
  // else (a directory, a FIFO, no access, a failed read) is an error "<op>
  // <path>: <reason>". Never blocks on a FIFO.
  errs::Result<std::optional<std::string>> ReadFile(const std::string& path);
  // For a file someone else names (a project, a model, a vendor): opens path
  // for reading only when it is a regular file. The open never blocks (a
  // FIFO or a device under the name, also one swapped in after a check,
  // cannot hang the caller) and, unless follow_links, a link as the last
  // element is refused (kLinkRefused) rather than followed. info, when
  // given, gets what fstat says of what was opened, also when it is refused
  // with kNotRegularFile (its type then says what it is). Errors read
  // "<op> <path>: <reason>".
  errs::Status OpenRegularFile(const std::string& path, bool follow_links, UniqueFd& out, FileInfo* info = nullptr);
  // The whole of such a file when it holds at most max_bytes: refused with
  // kFileTooLarge (info->size the size seen) when it is larger or grows past
  // them while it is read, so no more than max_bytes + 1 bytes are ever
  // held.
  errs::Result<std::string> ReadFileCapped(const std::string& path, int64_t max_bytes, bool follow_links,
                                           FileInfo* info = nullptr);
  // ReadFileCapped without following a link as the last element, for a
  // file that a project folder, a model or a vendor may have planted;
  // nullopt when nothing is at path.
  errs::Result<std::optional<std::string>> ReadFileNoFollow(const std::string& path, size_t max_bytes);
  // Appends data to the file at path (created with mode when missing) in one
  // write(2) on an O_APPEND descriptor, so that concurrent appenders never
  // interleave inside it.
  // follow_links false: a symbolic link at path is refused, not written through.
  errs::Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                          bool follow_links = true);
  errs::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
  // WriteFileAtomic that never writes through a link: a symbolic link at
  // path is refused (kLinkRefused: "write <path>: is a symbolic link") and
  // the file it names left alone. The final rename replaces whatever is at
  // the name itself, so a link made there meanwhile is replaced, not followed.
  errs::Status WriteFileAtomicNoFollow(const std::string& path, std::string_view data, mode_t mode = 0644);
  errs::Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
  std::vector<std::string> RemoveStaleTemps(const std::string& dir,
                                            const std::function<bool(std::string_view name)>& ours,
                                            std::chrono::seconds min_age = std::chrono::seconds(60));
  errs::Result<std::string> MoveAside(const std::string& path);
  errs::Result<std::string> KeepCopyAside(const std::string& path, std::string_view data);
  errs::Status EnsureDir(const std::string& path, mode_t mode = 0755);
  errs::Status EnsurePrivateDir(const std::string& path);
};

// The process-wide environment: the machine's own files and clocks.
Env& RealEnv();

}  // namespace pelmo::platform
