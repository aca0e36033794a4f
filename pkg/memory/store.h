// The memory file store: the memories of the two layers as one markdown file
// each (format: memory.h) in two directories, and beside them a generated
// INDEX.md listing every live memory of the layer in one line.
//
// A layer directory holds <stem>.md memory files (stem: FileStem of the name,
// also in subdirectories), INDEX.md, the lock file .INDEX.md.lock, the
// layer's vectors.jsonl, a templates/ folder and the user pages (files whose
// names begin with "_", which are never memories).
//
// Locking. Every change of a layer (Save, Delete, the index rewrite, a
// vector rewrite, a consolidation's swap of the directory) runs under the
// layer lock: first an in-process mutex per absolute directory, then an
// exclusive byte-range lock on .INDEX.md.lock that also excludes other
// processes. Both waits are bounded by FileStoreOptions::lock_timeout; a
// holder that never lets go gives an "acquire lock" error, never a hang.
// Reads (Get, List, LoadIndex, the user pages) take no lock: files are
// replaced by rename or written whole, and INDEX.md only ever by rename.
//
// Memory data is personal: directories are created 0700, files 0600.
//
// A layer can be a project's own folder, shipped with a cloned repository:
// its files are read and written without following links (a link is refused
// and the error says so), linked subdirectories are not walked, and reads
// are size-capped.
//
// Thread safety: a FileStore is safe for concurrent use; several stores over
// the same directories, in this process or others, exclude each other through
// the layer lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/memory/memory.h"
#include "pkg/platform/filelock.h"

namespace pelmo::platform {
class Env;
class DirWatch;
}

namespace pelmo::memory {

inline constexpr char kIndexFile[] = "INDEX.md";
inline constexpr char kIndexLockFile[] = ".INDEX.md.lock";
inline constexpr char kVectorsFile[] = "vectors.jsonl";

// The user pages, in the user layer directory.
inline constexpr char kUserBasicPage[] = "_user_basic.md";
inline constexpr char kUserRulesPage[] = "_user_rules.md";
inline constexpr char kUserRelationsPage[] = "_user_relations.md";
inline constexpr char kUserProfilePage[] = "_user_profile.md";

// A memory as the store's listing keeps it, with its keywords lower-cased
// once for matching. Shared and immutable.
struct ListedMemory {
  Memory memory;
  std::vector<std::string> lower_keywords;  // trimmed, lower-cased, same order
};
using ListedPtr = std::shared_ptr<const ListedMemory>;

// Memory storage as its users see it.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the memory's file (or the one an earlier version saved it in,
  // see LegacyFileName) and rewrites the index. A missing file: kind
  // not_found, op "memory.Delete", message the name as given.
  virtual errs::Status Delete(Layer layer, std::string_view name) = 0;
  // The memory of that name, expired or not, from its file or else the one
  // an earlier version saved it in (see LegacyFileName). A missing file:
  // not_found, op "memory.read". No directory: not_found, op "memory.Get".
  virtual errs::Result<Memory> Get(Layer layer, std::string_view name) = 0;
  // The live (unexpired) memories, sorted by name (byte order).
  virtual errs::Result<std::vector<Memory>> List(Layer layer) = 0;
  // Writes the memory's file (replacing one of the same stem), sets m.path
  // and rewrites the index; an index failure does not fail the save. A
  // memory whose file would pass kMaxMemoryFileBytes is refused (kind
  // invalid_input, op "memory.Save", the cap in the message).
  virtual errs::Status Save(Memory& m) = 0;
};

struct FileStoreOptions {
  // How long a change waits for the layer lock before it gives up.
  std::chrono::milliseconds lock_timeout = std::chrono::seconds(10);
  // The files and clock; null means platform::RealEnv(). Must outlive the store.
  platform::Env* env = nullptr;
  // Whether listings follow the kernel's reports of changes (see the
  // listing cache below); false leaves only the fallback on modification
  // times, for tests of it.
  bool watch_changes = true;
  // Why the session may keep no project layer (see SessionLayers); the
  // layer is then left out, and every change of it refused with this text.
  std::string project_refusal = {};
};

// The folders of one session's two layers: the configured ones, else
// "memory" in the user state folder and in the session's project state
// folder. A session whose project state folder is the user's own
// (platform::IsUserStateDir: a folder under the home folder without a
// .pelmo of its own) gets no project layer by default, and project_refusal
// says why: "memory" there would be one folder for every such project, and
// the user layer itself unless user_path moves it.
struct SessionLayers {
  std::string user_dir;
  std::string project_dir;
  std::string project_refusal = {};
};
SessionLayers SessionLayersFor(std::string_view user_path, std::string_view project_path,
                               const std::string& project_state_dir);

// The in-process half of a layer lock: a mutex whose wait is bounded. Not
// std::timed_mutex, whose bounded wait goes through a call ThreadSanitizer
// does not see, so every unlock after one looked like a stray unlock.
class LayerMutex {
 public:
  void lock();
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// The held lock of one layer directory (in-process mutex and the byte-range
// lock on its lock file). Move-only; released when destroyed. Not
// reentrant: a holder calls the *Locked operations, never the plain ones.
class LayerLock {
 public:
  LayerLock() = default;
  LayerLock(LayerLock&&) noexcept = default;
  LayerLock& operator=(LayerLock&&) noexcept = default;
  LayerLock(const LayerLock&) = delete;
  LayerLock& operator=(const LayerLock&) = delete;
  ~LayerLock();

  bool held() const { return file_.held(); }
  const std::string& dir() const { return dir_; }

 private:
  friend class LayerLocker;
  std::string dir_;
  std::unique_lock<LayerMutex> mu_;
  platform::FileLock file_;
};

// Takes the layer lock of dir (created 0700 when missing) within timeout.
// Safe against a consolidation swapping dir: a lock taken on a lock file that
// was swapped away meanwhile is dropped and taken again on the current one,
// and while a swap is half done (dir missing, dir.prev present) it waits
// instead of creating a fresh dir. Failure: kind internal, message
// "acquire lock", wrapping the cause (a time-out says "timed out").
errs::Result<LayerLock> AcquireLayerLock(platform::Env& env, const std::string& dir,
                                         std::chrono::milliseconds timeout);

class FileStore : public Store {
 public:
  FileStore(std::string user_dir, std::string project_dir, FileStoreOptions options = {});
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::string& UserDir() const { return user_dir_; }
  const std::string& ProjectDir() const { return project_dir_; }
  // The layer's directory; empty when not configured, and for the project
  // layer when it is left out: the session has no project state of its own
  // (FileStoreOptions::project_refusal), or its folder was a symbolic link as
  // the store was built (a cloned project can ship `.pelmo/memory ->
  // /somewhere/else`, and the layer would then read and write memories
  // there). That decision holds for the store's life; whatever else uses a
  // layer (its vectors, the project's extraction templates) follows DirFor
  // rather than looking again, so no part of a session reads a folder
  // another part left out.
  const std::string& DirFor(Layer layer) const;
  bool ProjectLayerRefused() const { return !project_refusal_.empty(); }
  // Why the project layer is left out; empty when it is not.
  const std::string& ProjectLayerRefusal() const { return project_refusal_; }
  // The file Save writes a memory of that name to in the layer, or the
  // error Save would give for a layer it cannot write (kind config, op
  // "memory.Save").
  errs::Result<std::string> FileFor(Layer layer, std::string_view name) const;
  platform::Env& env() const { return *env_; }
  std::chrono::milliseconds lock_timeout() const { return lock_timeout_; }

  // Every memory of the layer, expired ones included, sorted by name. A
  // missing or unconfigured directory gives an empty list; unreadable files
  // are skipped. Other walk failures: internal, op "memory.List".
  errs::Result<std::vector<Memory>> ListAll(Layer layer) const;
  // ListAll without copies: the store's own listed records, sorted by name.
  errs::Result<std::vector<ListedPtr>> ListShared(Layer layer) const;
  // How long a listing is trusted without looking at its files.
  static constexpr std::chrono::seconds kListingTrust{60};
  errs::Result<std::vector<Memory>> List(Layer layer) override;
  // Deletes the expired memories (through their names); gives how many went.
  errs::Result<int> PruneExpired(Layer layer);
  errs::Result<Memory> Get(Layer layer, std::string_view name) override;
  errs::Status Save(Memory& m) override;
  errs::Status Delete(Layer layer, std::string_view name) override;

  // Rewrites INDEX.md from the live memories (temporary file and rename).
  // An unconfigured directory writes nothing and is no error.
  errs::Status WriteIndex(Layer layer);
  // INDEX.md's text, control characters other than line feeds and tabs
  // blanked (carriage returns of CR LF dropped); empty when missing,
  // unreadable, a link or not configured.
  std::string LoadIndex(Layer layer) const;
  // Removes the temporaries that saves killed mid-write left in the layer
  // directory (those of live writers and young ones stay); gives their paths.
  std::vector<std::string> RemoveStaleTemps(Layer layer);

  // ---- For code that changes a layer in several steps (the consolidator) ----
  // Takes the layer's lock (bounded by lock_timeout). REQUIRES: a configured
  // directory (else kind config, op "memory.LockLayer").
  errs::Result<LayerLock> LockLayer(Layer layer);
  // Save, Delete and WriteIndex for a holder of the layer's lock.
  // REQUIRES: lock is the held lock of m.layer's (layer's) directory.
  errs::Status SaveLocked(const LayerLock& lock, Memory& m);
  errs::Status DeleteLocked(const LayerLock& lock, Layer layer, std::string_view name);
  errs::Status WriteIndexLocked(const LayerLock& lock, Layer layer);
  // Puts new_dir (built beside the layer directory D, normally D + ".new",
  // holding everything the layer should keep except the lock file) in the
  // place of D: D goes to D + ".prev", new_dir to D, D + ".prev" is removed.
  // The lock moves over with it: a lock file in new_dir is made and locked
  // first, so `lock` then holds the lock of the new D and other processes
  // waiting on the old one move on to it. A failed second rename puts D back
  // (message "rename new"); a failed first one leaves D as it was ("rename
  // old"). Kind internal, op "memory.ReplaceLayerDir".
  errs::Status ReplaceLayerDirLocked(LayerLock& lock, Layer layer, const std::string& new_dir);
  // Start-up repair of an interrupted swap: when D is missing and D + ".prev"
  // exists, renames it back. Gives whether it repaired anything.
  errs::Result<bool> RecoverLayerDir(Layer layer);

  // ---- The user pages ----
  // The page file's text in the user directory, trimmed, control characters
  // other than line feeds and tabs blanked; empty when missing, unreadable, a
  // link or not configured.
  std::string LoadUserPage(std::string_view file_name) const;
  std::string LoadUserBasic() const { return LoadUserPage(kUserBasicPage); }
  std::string LoadUserRules() const { return LoadUserPage(kUserRulesPage); }
  std::string LoadUserRelations() const { return LoadUserPage(kUserRelationsPage); }
  std::string LoadUserProfile() const { return LoadUserPage(kUserProfilePage); }

 private:
  errs::Result<std::string> ConfiguredDir(Layer layer, const char* op, errs::Kind kind) const;

  std::string user_dir_;
  std::string project_dir_;
  platform::Env* env_;
  std::string project_refusal_;  // why the project layer is left out, or empty
  std::chrono::milliseconds lock_timeout_;
  bool watch_changes_;

  // What the last listing of a layer found, so that recall (both layers,
  // every turn) neither reads nor stats thousands of files when nothing
  // changed. A parsed file is reused while its inode, size and modification
  // time stay the same.
  //
  // A full listing walks the layer's directories and asks the kernel to
  // report every later change of their entries (platform::DirWatch), by
  // this store or any other process: a following listing looks again at
  // exactly the files named by those reports (a save of this store costs
  // one stat and one read of the file it wrote, not a walk), and walks again
  // only when a directory itself changed (a subdirectory made or removed,
  // the layer swapped by a consolidation), reports were lost, or the last
  // full look is older than kListingTrust.
  //
  // Where the kernel cannot watch (its limit of watches is reached), the
  // listing falls back on the directories' modification times: it is reused
  // without looking at the files while every directory of the walk keeps
  // its inode and modification time, that time lies well before the
  // listing (timestamps are coarse), and the listing is younger than
  // kListingTrust. When a directory did change, only files whose directory
  // entry names another inode are looked at, unless the last full look is
  // older than kListingTrust. Every change through a store renames a fresh
  // file into the directory; an in-place edit by another program is seen at
  // the latest after kListingTrust.
  struct FileStamp {
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    ListedPtr listed;
  };
  struct DirStamp {
    std::string path;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
  };
  struct LayerCache {
    bool valid = false;
    TimePoint scanned_at{};
    TimePoint full_at{};  // the last listing that stat'ed every file
    std::vector<DirStamp> dirs;
    std::vector<ListedPtr> items;  // sorted by name
    std::map<std::string, FileStamp> files;
    // The reports on the directories of the last full walk; null in the
    // fallback on modification times.
    std::unique_ptr<platform::DirWatch> watch;
    std::map<int, std::string> watched;  // watch id -> directory
  };
  bool CacheStillGood(const LayerCache& c) const;
  // Brings a watched listing up to date from the kernel's reports; false
  // when only a full walk can.
  bool FollowReports(Layer layer, LayerCache& c) const;
  mutable std::mutex cache_mu_;
  mutable LayerCache cache_[2];
};

// The index text of a layer from its live memories (heading, the fixed
// paragraph, one "- name — description — file" line each or "(no memories)").
std::string RenderIndex(Layer layer, const std::vector<Memory>& live);

}  // namespace pelmo::memory
