#include "pkg/session/session_lock.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"

namespace pelmo::session {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A note is two short lines; anything longer is not ours.
constexpr size_t kNoteCap = 512;
// A holder writes its note right after it takes the lock; a reader that
// finds the lock taken and the note still empty looks again for this long.
constexpr int kNoteTries = 40;
constexpr auto kNoteWait = 5ms;
// Rounds of "locked a file its holder had just removed" before giving up.
constexpr int kTakeTries = 8;

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string Note() { return fmt::format("pid {}\nhost {}\n", static_cast<int64_t>(::getpid()), HostName()); }

Holder ParseNote(std::string_view text) {
  Holder h;
  h.pid = platform::NotePid(text);
  if (auto host = platform::NoteValue(text, "host")) h.host = std::string(*host);
  return h;
}

std::mutex g_steps_mu;
ClaimSteps g_steps;

ClaimSteps Steps() {
  std::lock_guard lock(g_steps_mu);
  ClaimSteps s = g_steps;
  if (!s.try_acquire) s.try_acquire = [](const std::string& path) { return platform::FileLock::TryAcquire(path); };
  if (!s.read_note) {
    s.read_note = [](const std::string& path) -> errs::Result<std::optional<std::string>> {
      auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = kNoteCap, .follow_links = false});
      if (!read) return errs::Fail(read.error());
      if (!*read) return std::optional<std::string>();
      return std::optional<std::string>(std::move((*read)->data));
    };
  }
  if (!s.note_wait) s.note_wait = [] { std::this_thread::sleep_for(kNoteWait); };
  return s;
}

// The holder named by the note at path; nullopt when the file is gone (its
// holder let go meanwhile, so the lock may be free now).
std::optional<Holder> ReadHolder(const ClaimSteps& steps, const std::string& path) {
  for (int i = 0;; ++i) {
    auto note = steps.read_note(path);
    if (note && !note->has_value()) return std::nullopt;
    if (note && !(*note)->empty()) return ParseNote(**note);
    if (!note || i + 1 >= kNoteTries) return Holder{};  // unreadable, or never written: the holder is not known
    steps.note_wait();
  }
}

using Taken = std::variant<platform::FileLock, Holder>;

// The lock at path, newly taken, with this process's note in it; or who has it.
errs::Result<Taken> TakeAt(const std::string& path) {
  const ClaimSteps steps = Steps();
  for (int i = 0; i < kTakeTries; ++i) {
    auto got = steps.try_acquire(path);
    if (!got) return errs::Fail(got.error());
    if (!got->has_value()) {
      if (auto holder = ReadHolder(steps, path)) return Taken(std::move(*holder));
      continue;
    }
    // A releasing holder removes the file before it lets go: what was
    // opened before that is a file nobody else will look at again.
    if (!(**got).StillAt()) continue;
    // Without its note the lock still excludes; a refused opener then
    // names no pid.
    (void)(**got).Rewrite(Note());
    return Taken(std::move(**got));
  }
  return Taken(Holder{});
}

std::string Key(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

// The process's holds by lock file, each with the number of its handles.
struct HoldTable {
  struct Entry {
    platform::FileLock lock;
    int handles = 0;
  };

  static HoldTable& Get() {
    // Never destroyed: a handle may go during the static destructors at
    // exit; the locks go with the process then anyway.
    static auto* table = new HoldTable;
    return *table;
  }

  errs::Result<Claim> Take(const std::string& lock_path) {
    const std::string key = Key(lock_path);
    for (int round = 0;; ++round) {
      {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.lock.StillAt()) {
          return Handle(it->second, key);
        }
      }
      // Not held here yet, or its file was removed or replaced since (a lock
      // on a file nobody opens any more excludes no one): take it at the
      // path. Without the table's lock: waiting for another holder's note
      // must not hold up claims of other sessions.
      auto taken = TakeAt(key);
      if (!taken) return errs::Fail(taken.error());
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      // Another thread of this process took it meanwhile: a process never
      // refuses itself, and a lock just taken here goes when `taken` does.
      if (it != entries_.end() && it->second.lock.StillAt()) return Handle(it->second, key);
      if (auto* other = std::get_if<Holder>(&*taken)) {
        // A note of ours without an entry is a hold let go meanwhile: ask
        // again.
        const bool ours = other->pid == static_cast<int64_t>(::getpid()) && other->host == HostName();
        if (ours && round + 1 < kTakeTries) continue;
        return Claim{nullptr, std::move(*other)};
      }
      Entry& e = entries_[key];
      e.lock = std::move(std::get<platform::FileLock>(*taken));
      return Handle(e, key);
    }
  }

  void Drop(Hold& h) {
    std::lock_guard lock(mu_);
    if (h.released_) return;
    h.released_ = true;
    auto it = entries_.find(h.path_);
    if (it == entries_.end() || --it->second.handles > 0) return;
    // Removed while still held, so that whoever opens the path next makes a
    // new file rather than lock the one being let go.
    if (it->second.lock.StillAt()) (void)platform::RealEnv().Remove(h.path_);
    entries_.erase(it);
  }

 private:
  Claim Handle(Entry& e, const std::string& key) {
    ++e.handles;
    return Claim{std::shared_ptr<Hold>(new Hold(key)), std::nullopt};
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

Hold::~Hold() { Release(); }

void Hold::Release() { HoldTable::Get().Drop(*this); }

errs::Result<Claim> ClaimSession(const std::string& lock_path) { return HoldTable::Get().Take(lock_path); }

void SetClaimStepsForTesting(ClaimSteps steps) {
  std::lock_guard lock(g_steps_mu);
  g_steps = std::move(steps);
}

std::string HeldElsewhereText(std::string_view id, const Holder& holder) {
  std::string text = fmt::format("session {} is open in another pelmo process", id);
  if (holder.pid > 0) {
    text += fmt::format(" (pid {}", holder.pid);
    if (!holder.host.empty() && holder.host != HostName()) text += " on " + holder.host;
    text += ")";
  }
  return text;
}

std::string HeldElsewhereRefusal(std::string_view id, const Holder& holder) {
  return HeldElsewhereText(id, holder) + kHowToFreeASession;
}

std::string LockPathFor(const std::string& session_path) { return session_path + ".lock"; }

}  // namespace pelmo::session
