#include "pkg/memory/store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/dirwatch.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {
namespace {

constexpr char kOpList[] = "memory.List";

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

errs::Error Errno(std::string_view what, const std::string& path, int err) {
  return errs::Errorf("{} {}: {}", what, path, platform::ErrnoText(err));
}

bool Exists(platform::Env& env, const std::string& path) {
  platform::FileInfo info;
  return env.Stat(path, info) == 0;
}

// The in-process half of the layer lock: one mutex per absolute
// directory, never removed (the table only grows, by one entry per layer
// directory ever written).
LayerMutex& InProcessLock(const std::string& dir) {
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<LayerMutex>>();
  std::error_code ec;
  std::string key = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) key = dir;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard<std::mutex> g(table_mu);
  auto& slot = (*table)[key];
  if (!slot) slot = std::make_unique<LayerMutex>();
  return *slot;
}

// Whether a directory entry of that name can be a memory file.
bool IsMemoryFileName(std::string_view name) {
  const std::string lower = textutil::ToLowerASCII(name);
  if (lower.size() < 3 || lower.compare(lower.size() - 3, 3, ".md") != 0) return false;
  return lower != "index.md" && name.front() != '_';
}

// Walks dir for memory files (recursively; depth bounded against link loops),
// noting every directory it lists. before_list, when set, sees each
// directory before it is listed.
struct FoundFile {
  std::string path;
  uint64_t ino = 0;
};

int WalkMemoryFiles(platform::Env& env, const std::string& dir, int depth, std::vector<FoundFile>& out,
                    std::vector<std::string>* dirs = nullptr,
                    const std::function<void(const std::string&)>& before_list = nullptr) {
  if (before_list) before_list(dir);
  std::vector<platform::DirEntry> entries;
  if (int err = env.ListDir(dir, entries); err != 0) return err;
  if (dirs) dirs->push_back(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string path = Join(dir, e.name);
    if (e.is_dir) {
      // A link to a directory (a project folder can ship one into its
      // layer) would lead the listing's reads out of the layer.
      platform::FileInfo own;
      if (depth >= 16 || env.Stat(path, own, /*follow_links=*/false) != 0 ||
          own.type != platform::FileInfo::Type::kDirectory) {
        continue;
      }
      int err = WalkMemoryFiles(env, path, depth + 1, out, dirs, before_list);
      if (err != 0 && err != ENOENT) return err;
      continue;
    }
    if (!IsMemoryFileName(e.name)) continue;
    out.push_back({path, static_cast<uint64_t>(e.ino)});
  }
  return 0;
}

// Text for the system prompt: carriage returns, NULs and the other control
// characters a hand-edited or planted file holds would reach the model.
// Line feeds stay where keep_line_feeds says so, as do tabs.
std::string PromptSafe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && keep_line_feeds) continue;  // CR LF: one line end
    if ((c == '\n' && keep_line_feeds) || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The path of the file an earlier version saved a memory of this name in,
// when the name's file changed since; empty otherwise, and where that file
// is a user page or the index (index.md on a disk blind to letter case): a
// page or the index is never read or removed as a memory.
std::string LegacyMemoryPath(platform::Env& env, const std::string& dir, std::string_view name) {
  const std::string legacy = LegacyFileName(name);
  if (legacy.empty()) return "";
  for (const char* page : {kUserBasicPage, kUserRulesPage, kUserRelationsPage, kUserProfilePage}) {
    if (legacy == page) return "";
  }
  const std::string path = Join(dir, legacy);
  platform::FileInfo file, index;
  if (env.Stat(path, file, /*follow_links=*/false) == 0 && env.Stat(Join(dir, kIndexFile), index, false) == 0 &&
      file.dev == index.dev && file.ino == index.ino) {
    return "";
  }
  return path;
}

// The memory in the file the plain file-name rule gives this name, when that
// file's own record is this name's; none otherwise (no such file, another
// memory's, or FileName is the plain file already).
std::optional<Memory> PlainMemory(platform::Env& env, Layer layer, const std::string& dir, std::string_view name) {
  const std::string plain = PlainFileName(name);
  if (plain.empty()) return std::nullopt;
  auto rec = ReadMemoryFile(env, layer, Join(dir, plain));
  if (!rec || !SameName(rec->name, name)) return std::nullopt;
  return std::move(*rec);
}

// The largest INDEX.md read back (one line per memory).
constexpr size_t kMaxIndexBytes = 4 << 20;

ListedPtr ListedFrom(Memory m) {
  auto listed = std::make_shared<ListedMemory>();
  listed->memory = std::move(m);
  for (const auto& kw : listed->memory.keywords) listed->lower_keywords.push_back(textutil::ToLower(textutil::TrimSpace(kw)));
  return listed;
}

}  // namespace

// ---- The layer lock ----

void LayerMutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  freed_.wait(g, [this] { return !held_; });
  held_ = true;
}

bool LayerMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(mu_);
  if (!freed_.wait_until(g, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void LayerMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

class LayerLocker {
 public:
  static errs::Result<LayerLock> Acquire(platform::Env& env, const std::string& dir,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    LayerLock lock;
    lock.dir_ = dir;
    lock.mu_ = std::unique_lock<LayerMutex>(InProcessLock(dir), std::defer_lock);
    if (!lock.mu_.try_lock_until(deadline)) {
      return errs::Fail(errs::Errorf("timed out after {} ms waiting for the lock of {} in this process",
                                     timeout.count(), dir));
    }
    const std::string lock_path = Join(dir, kIndexLockFile);
    auto wait = std::chrono::milliseconds(1);
    for (;;) {
      // A missing directory beside a ".prev" one is a swap half done (or
      // one that crashed, which start-up repairs): creating a fresh
      // directory here would make the swap's second rename fail.
      if (!Exists(env, dir)) {
        if (!Exists(env, dir + ".prev")) {
          if (auto made = env.EnsurePrivateDir(dir); !made) return errs::Fail(made.error());
        }
      }
      if (Exists(env, dir)) {
        auto got = platform::FileLock::TryAcquire(lock_path);
        if (!got) {
          // The directory went away between the check and the open.
          if (Exists(env, dir)) return errs::Fail(got.error());
        } else if (got->has_value()) {
          if ((*got)->StillAt()) {
            lock.file_ = std::move(**got);
            return lock;
          }
          // Locked a lock file a swap moved away meanwhile: try the new one.
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return errs::Fail(errs::Errorf("timed out after {} ms waiting for {}", timeout.count(), lock_path));
      }
      // The holder is another process (or thread with its own store) doing a
      // short read-list-write: short waits first, then at most 20 ms apart.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          wait, deadline - std::chrono::steady_clock::now()));
      wait = std::min(wait * 2, std::chrono::milliseconds(20));
    }
  }

  static void Replace(LayerLock& lock, platform::FileLock file) { lock.file_ = std::move(file); }
};

LayerLock::~LayerLock() {
  // Release order: the file lock first, then the in-process mutex.
  file_ = platform::FileLock();
}

errs::Result<LayerLock> AcquireLayerLock(platform::Env& env, const std::string& dir,
                                         std::chrono::milliseconds timeout) {
  return LayerLocker::Acquire(env, dir, timeout);
}

// ---- Index ----

std::string RenderIndex(Layer layer, const std::vector<Memory>& live) {
  std::string out = fmt::format("# {} memory index\n\n", LayerName(layer));
  out +=
      "One line per memory: name — description — path. Use the recall_user_memory / recall_project_memory tool "
      "with the name to fetch the full body when you actually need it.\n\n";
  if (live.empty()) {
    out += "(no memories)\n";
    return out;
  }
  for (const auto& m : live) {
    std::string desc(textutil::TrimSpace(m.description));
    if (desc.empty()) desc = "(no description)";
    // One line each, whatever a hand-edited file holds.
    out += fmt::format("- {} — {} — {}\n", PromptSafe(m.name, false), PromptSafe(desc, false),
                       PromptSafe(BaseName(m.path), false));
  }
  return out;
}

// ---- FileStore ----

namespace {

// True when a project layer's folder is a symbolic link.
bool ProjectLayerDirRefused(platform::Env& env, const std::string& dir) {
  if (dir.empty()) return false;
  std::string own = dir;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  platform::FileInfo info;
  return env.Stat(own, info, /*follow_links=*/false) == 0 && info.type == platform::FileInfo::Type::kSymlink;
}

}  // namespace

SessionLayers SessionLayersFor(std::string_view user_path, std::string_view project_path,
                               const std::string& project_state_dir) {
  SessionLayers out;
  const std::string_view user = textutil::TrimSpace(user_path);
  const std::string_view project = textutil::TrimSpace(project_path);
  out.user_dir = !user.empty() ? std::string(user) : platform::UserConfigDir() + "/memory";
  if (!project.empty()) {
    // A folder the user's own configuration names is theirs to share.
    out.project_dir = std::string(project);
  } else if (platform::IsUserStateDir(project_state_dir)) {
    out.project_refusal = fmt::format(
        "project memory unavailable: this session has no project state folder of its own (its state is the user "
        "state folder {}, which every folder without a .pelmo shares), so a project memory would be recalled in "
        "every other project; make a .pelmo folder in the project and start a new session there to keep project "
        "memories",
        project_state_dir);
  } else if (!project_state_dir.empty()) {
    out.project_dir = project_state_dir + "/memory";
  }
  return out;
}

FileStore::FileStore(std::string user_dir, std::string project_dir, FileStoreOptions options)
    : user_dir_(std::move(user_dir)),
      project_dir_(std::move(project_dir)),
      env_(options.env ? options.env : &platform::RealEnv()),
      project_refusal_(std::move(options.project_refusal)),
      lock_timeout_(options.lock_timeout),
      watch_changes_(options.watch_changes) {
  if (project_refusal_.empty() && ProjectLayerDirRefused(*env_, project_dir_)) {
    project_refusal_ = "the project memory folder is a symbolic link";
    log::Warn(kit::Context::Background(), "memory.project_layer_refused", "dir", project_dir_, "err",
              project_refusal_);
  }
}

FileStore::~FileStore() = default;

const std::string& FileStore::DirFor(Layer layer) const {
  static const std::string kNone;
  if (layer == Layer::kUser) return user_dir_;
  return project_refusal_.empty() ? project_dir_ : kNone;
}

errs::Result<std::string> FileStore::ConfiguredDir(Layer layer, const char* op, errs::Kind kind) const {
  const std::string& dir = DirFor(layer);
  if (!dir.empty()) return dir;
  if (layer == Layer::kProject && !project_refusal_.empty()) {
    return errs::Fail(errs::Error::New(kind, op, project_refusal_));
  }
  return errs::Fail(errs::Error::New(kind, op, "store dir not configured"));
}

errs::Result<std::string> FileStore::FileFor(Layer layer, std::string_view name) const {
  auto dir = ConfiguredDir(layer, "memory.Save", errs::Kind::kConfig);
  if (!dir) return errs::Fail(dir.error());
  return Join(*dir, FileName(name));
}

namespace {

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool FileStore::CacheStillGood(const LayerCache& c) const {
  if (!c.valid) return false;
  const TimePoint now = env_->Now();
  if (now - c.scanned_at > kListingTrust || now < c.scanned_at) return false;
  // A change in the same clock tick as the scan leaves the time as it was:
  // only a directory last changed well before the scan can vouch for it.
  const int64_t settled = Nanos(c.scanned_at - std::chrono::seconds(1));
  for (const auto& d : c.dirs) {
    platform::FileInfo info;
    if (env_->Stat(d.path, info) != 0) return false;
    const int64_t mtime = Nanos(info.mtime);
    if (static_cast<uint64_t>(info.ino) != d.ino || mtime != d.mtime_ns || mtime > settled) return false;
  }
  return true;
}

bool FileStore::FollowReports(Layer layer, LayerCache& c) const {
  const TimePoint now = env_->Now();
  if (now - c.full_at > kListingTrust || now < c.full_at) return false;
  auto reports = c.watch->Drain();
  if (!reports) return false;
  std::set<std::string> named;
  for (const auto& r : *reports) {
    // A directory made, removed or swapped, or reports lost: only a walk
    // knows what the layer holds now.
    if (r.lost || r.dir_gone || r.is_dir) return false;
    auto dir = c.watched.find(r.watch);
    if (dir == c.watched.end()) return false;
    if (IsMemoryFileName(r.name)) named.insert(Join(dir->second, r.name));
  }
  bool changed = false;
  for (const auto& path : named) {
    auto it = c.files.find(path);
    platform::FileInfo info;
    if (int err = env_->Stat(path, info); err != 0) {
      if (err != ENOENT) return false;
      if (it != c.files.end()) {
        c.files.erase(it);
        changed = true;
      }
      continue;
    }
    const int64_t mtime_ns = Nanos(info.mtime);
    if (it != c.files.end() && it->second.ino == static_cast<uint64_t>(info.ino) && it->second.size == info.size &&
        it->second.mtime_ns == mtime_ns) {
      continue;
    }
    changed = true;
    auto m = ReadMemoryFile(*env_, layer, path);
    if (!m) {
      // As a walk does: a file that does not read is not listed.
      if (it != c.files.end()) c.files.erase(it);
      continue;
    }
    c.files[path] = FileStamp{static_cast<uint64_t>(info.ino), info.size, mtime_ns, ListedFrom(std::move(*m))};
  }
  if (changed) {
    c.items.clear();
    c.items.reserve(c.files.size());
    for (const auto& [path, stamp] : c.files) c.items.push_back(stamp.listed);
    std::stable_sort(c.items.begin(), c.items.end(),
                     [](const ListedPtr& a, const ListedPtr& b) { return a->memory.name < b->memory.name; });
  }
  return true;
}

errs::Result<std::vector<ListedPtr>> FileStore::ListShared(Layer layer) const {
  const std::string& dir = DirFor(layer);
  if (dir.empty()) return std::vector<ListedPtr>{};
  std::lock_guard<std::mutex> g(cache_mu_);
  auto& cache = cache_[layer == Layer::kUser ? 0 : 1];
  if (cache.valid && cache.watch) {
    if (FollowReports(layer, cache)) return cache.items;
  } else if (CacheStillGood(cache)) {
    return cache.items;
  }
  cache.valid = false;
  const TimePoint scanned_at = env_->Now();
  // Within the trust period a changed directory only costs a stat of the
  // files whose directory entry is new (a store's write renames a fresh
  // inode in); after it every file is looked at again.
  const bool full = scanned_at - cache.full_at > kListingTrust || scanned_at < cache.full_at;
  // A fresh set of reports, each directory watched before it is listed: a
  // change during the walk is reported, and looked at again next time.
  cache.watched.clear();
  cache.watch.reset();
  if (watch_changes_) {
    if (auto w = platform::DirWatch::New()) cache.watch = std::move(*w);
  }
  auto watch_dir = [&](const std::string& d) {
    if (!cache.watch) return;
    auto id = cache.watch->Add(d);
    if (!id) {
      cache.watch.reset();  // the fallback on modification times
      return;
    }
    cache.watched[*id] = d;
  };
  std::vector<FoundFile> paths;
  std::vector<std::string> dirs;
  if (int err = WalkMemoryFiles(*env_, dir, 0, paths, &dirs, watch_dir); err != 0) {
    cache.files.clear();
    cache.watch.reset();
    if (err == ENOENT) return std::vector<ListedPtr>{};
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOpList, Errno("walk", dir, err), dir));
  }
  std::vector<DirStamp> stamps;
  for (const auto& d : dirs) {
    platform::FileInfo info;
    if (env_->Stat(d, info) != 0) continue;
    stamps.push_back({d, static_cast<uint64_t>(info.ino), Nanos(info.mtime)});
  }
  std::vector<ListedPtr> out;
  out.reserve(paths.size());
  std::map<std::string, FileStamp> fresh;
  for (const auto& [p, dirent_ino] : paths) {
    auto it = cache.files.find(p);
    if (!full && it != cache.files.end() && dirent_ino != 0 && it->second.ino == dirent_ino) {
      out.push_back(it->second.listed);
      fresh.emplace(p, std::move(it->second));
      continue;
    }
    platform::FileInfo info;
    if (env_->Stat(p, info) != 0) continue;
    const int64_t mtime_ns = Nanos(info.mtime);
    if (it != cache.files.end() && it->second.ino == static_cast<uint64_t>(info.ino) && it->second.size == info.size &&
        it->second.mtime_ns == mtime_ns) {
      out.push_back(it->second.listed);
      fresh.emplace(p, std::move(it->second));
      continue;
    }
    auto m = ReadMemoryFile(*env_, layer, p);
    if (!m) continue;
    auto listed = ListedFrom(std::move(*m));
    out.push_back(listed);
    fresh.emplace(p, FileStamp{static_cast<uint64_t>(info.ino), info.size, mtime_ns, std::move(listed)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedPtr& a, const ListedPtr& b) { return a->memory.name < b->memory.name; });
  cache.files = std::move(fresh);
  cache.dirs = std::move(stamps);
  cache.items = out;
  cache.scanned_at = scanned_at;
  if (full) cache.full_at = scanned_at;
  cache.valid = true;
  return out;
}

errs::Result<std::vector<Memory>> FileStore::ListAll(Layer layer) const {
  auto shared = ListShared(layer);
  if (!shared) return errs::Fail(shared.error());
  std::vector<Memory> out;
  out.reserve(shared->size());
  for (const auto& l : *shared) out.push_back(l->memory);
  return out;
}

errs::Result<std::vector<Memory>> FileStore::List(Layer layer) {
  auto all = ListAll(layer);
  if (!all) return all;
  const auto now = env_->Now();
  all->erase(std::remove_if(all->begin(), all->end(), [&](const Memory& m) { return m.IsExpired(now); }),
             all->end());
  return all;
}

errs::Result<int> FileStore::PruneExpired(Layer layer) {
  auto all = ListAll(layer);
  if (!all) return errs::Fail(all.error());
  const auto now = env_->Now();
  int n = 0;
  for (const auto& m : *all) {
    if (m.IsExpired(now) && Delete(layer, m.name)) ++n;
  }
  return n;
}

errs::Result<Memory> FileStore::Get(Layer layer, std::string_view name) {
  auto dir = ConfiguredDir(layer, "memory.Get", errs::Kind::kNotFound);
  if (!dir) return errs::Fail(dir.error());
  auto got = ReadMemoryFile(*env_, layer, Join(*dir, FileName(name)));
  if (got) return got;
  // Saved by an earlier version under the name's plain stem, which the
  // layer now keeps for itself: still the memory of that name.
  if (const std::string legacy = LegacyMemoryPath(*env_, *dir, name); !legacy.empty()) {
    if (auto old = ReadMemoryFile(*env_, layer, legacy)) return old;
  }
  // Saved by the plain rule, which gives several names one file: only the
  // file whose record is this name's.
  if (auto plain = PlainMemory(*env_, layer, *dir, name)) return std::move(*plain);
  return got;
}

errs::Result<LayerLock> FileStore::LockLayer(Layer layer) {
  auto dir = ConfiguredDir(layer, "memory.LockLayer", errs::Kind::kConfig);
  if (!dir) return errs::Fail(dir.error());
  return AcquireLayerLock(*env_, *dir, lock_timeout_);
}

errs::Status FileStore::Save(Memory& m) {
  auto dir = ConfiguredDir(m.layer, "memory.Save", errs::Kind::kConfig);
  if (!dir) return errs::Fail(dir.error());
  auto lock = AcquireLayerLock(*env_, *dir, lock_timeout_);
  if (!lock) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.Save", lock.error(), "acquire lock"));
  return SaveLocked(*lock, m);
}

errs::Status FileStore::SaveLocked(const LayerLock& lock, Memory& m) {
  const std::string path = Join(lock.dir(), FileName(m.name));
  // A memory that would not read back is refused here, not answered
  // "saved" and then missing from every listing and the index.
  const std::string text = EncodeMemory(m);
  if (text.size() > kMaxMemoryFileBytes) {
    return errs::Fail(errs::Error::New(
        errs::Kind::kInvalidInput, "memory.Save",
        fmt::format("memory {} is too large to save: its file would be {} bytes, over the {} bytes (1 MiB) a memory "
                    "may hold; shorten the body or split it into several memories",
                    textutil::Quote(m.name), text.size(), kMaxMemoryFileBytes)));
  }
  // Whole or not at all: a reader listing meanwhile sees the old file or the new.
  // Never through a link: a project folder's link would aim the save at
  // any file the user can write.
  if (auto w = env_->WriteFileAtomic(path, text, 0600); !w) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.Save", w.error(), "write"));
  }
  m.path = path;
  (void)WriteIndexLocked(lock, m.layer);
  return {};
}

errs::Status FileStore::Delete(Layer layer, std::string_view name) {
  auto dir = ConfiguredDir(layer, "memory.Delete", errs::Kind::kConfig);
  if (!dir) return errs::Fail(dir.error());
  auto lock = AcquireLayerLock(*env_, *dir, lock_timeout_);
  if (!lock) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.Delete", lock.error(), "acquire lock"));
  }
  return DeleteLocked(*lock, layer, name);
}

errs::Status FileStore::DeleteLocked(const LayerLock& lock, Layer layer, std::string_view name) {
  std::string path = Join(lock.dir(), FileName(name));
  int err = env_->Remove(path);
  // A memory an earlier version saved under its plain stem goes by its name too.
  if (err == ENOENT) {
    if (std::string legacy = LegacyMemoryPath(*env_, lock.dir(), name); !legacy.empty()) {
      path = std::move(legacy);
      err = env_->Remove(path);
    }
  }
  if (err == ENOENT) {
    if (auto plain = PlainMemory(*env_, layer, lock.dir(), name)) {
      path = std::move(plain->path);
      err = env_->Remove(path);
    }
  }
  if (err == ENOENT) return errs::Fail(errs::Error::New(errs::Kind::kNotFound, "memory.Delete", std::string(name)));
  if (err != 0) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.Delete", Errno("remove", path, err), path));
  }
  (void)WriteIndexLocked(lock, layer);
  return {};
}

errs::Status FileStore::WriteIndex(Layer layer) {
  const std::string& dir = DirFor(layer);
  if (dir.empty()) return {};
  auto lock = AcquireLayerLock(*env_, dir, lock_timeout_);
  if (!lock) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.WriteIndex", lock.error(), "acquire lock"));
  }
  return WriteIndexLocked(*lock, layer);
}

errs::Status FileStore::WriteIndexLocked(const LayerLock& lock, Layer layer) {
  auto live = List(layer);
  if (!live) return errs::Fail(live.error());
  if (auto w = env_->WriteFileAtomic(Join(lock.dir(), kIndexFile), RenderIndex(layer, *live), 0600); !w) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.WriteIndex", w.error(), "write"));
  }
  return {};
}

std::string FileStore::LoadIndex(Layer layer) const {
  const std::string& dir = DirFor(layer);
  if (dir.empty()) return "";
  auto data = env_->ReadBounded(Join(dir, kIndexFile), {.max_bytes = kMaxIndexBytes, .follow_links = false});
  if (!data || !data->has_value()) return "";
  return PromptSafe((*data)->data, true);
}

errs::Status FileStore::ReplaceLayerDirLocked(LayerLock& lock, Layer layer, const std::string& new_dir) {
  constexpr char kOp[] = "memory.ReplaceLayerDir";
  const std::string& dir = DirFor(layer);
  if (dir.empty() || lock.dir() != dir || !lock.held()) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, kOp, "lock not held for this layer"));
  }
  // The new directory gets a lock file of its own, locked before anyone can
  // see it: after the swap this process holds the lock of the new D, and
  // those waiting on the old lock file find it moved and queue on this one.
  auto fresh = platform::FileLock::TryAcquire(Join(new_dir, kIndexLockFile));
  if (!fresh) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, fresh.error(), "lock new"));
  if (!fresh->has_value()) {
    return errs::Fail(errs::Error::New(errs::Kind::kInternal, kOp, "lock new: held by someone else"));
  }
  const std::string prev = dir + ".prev";
  (void)env_->RemoveTree(prev);  // what an earlier failed swap left
  if (int err = env_->Rename(dir, prev); err != 0 && err != ENOENT) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, Errno("rename", dir, err), "rename old"));
  }
  if (int err = env_->Rename(new_dir, dir); err != 0) {
    (void)env_->Rename(prev, dir);
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, Errno("rename", new_dir, err), "rename new"));
  }
  LayerLocker::Replace(lock, std::move(**fresh));
  // Both renames reach the disk before the old layer goes: a power cut
  // must find either layer whole, never neither.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent.empty()) parent = ".";
  if (env_->SyncDir(parent) != 0) return {};  // the layer is in place; D.prev stays until the next swap removes it
  (void)env_->RemoveTree(prev);
  return {};
}

errs::Result<bool> FileStore::RecoverLayerDir(Layer layer) {
  const std::string& dir = DirFor(layer);
  if (dir.empty() || Exists(*env_, dir)) return false;
  const std::string prev = dir + ".prev";
  if (!Exists(*env_, prev)) return false;
  if (int err = env_->Rename(prev, dir); err != 0) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.RecoverLayerDir", Errno("rename", prev, err),
                                        "rename prev"));
  }
  return true;
}

std::vector<std::string> FileStore::RemoveStaleTemps(Layer layer) {
  const std::string& dir = DirFor(layer);
  if (dir.empty()) return {};
  // The temporaries of the store's own atomic writes: memory files, the
  // index, the user pages and the vectors. Live writers hold theirs locked.
  return env_->RemoveStaleTemps(dir, [](std::string_view name) {
    const std::string lower = textutil::ToLowerASCII(name);
    return (lower.size() > 3 && lower.compare(lower.size() - 3, 3, ".md") == 0) || name == kVectorsFile;
  });
}

std::string FileStore::LoadUserPage(std::string_view file_name) const {
  if (user_dir_.empty()) return "";
  auto data = env_->ReadBounded(Join(user_dir_, file_name), {.max_bytes = kMaxMemoryFileBytes, .follow_links = false});
  if (!data || !data->has_value()) return "";
  return std::string(textutil::TrimSpace(PromptSafe((*data)->data, true)));
}

}  // namespace pelmo::memory
