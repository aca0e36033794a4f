/*
 * Keeps terminal sessions in a map by id and lets a background thread forget those that exited
 * long enough ago. Create makes sure that thread runs, starts the session, files it and wakes the
 * thread; lookups hand out shared pointers, so a session outlives its map entry while a caller
 * holds it. mu_ guards the map and reaper_mu_ the thread's state. Where both are held, reaper_mu_
 * is taken first; taking them the other way round could deadlock with ReapLoop.
 */
#include "pkg/pty/manager.h"

#include <random>

#include <fmt/format.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::pty {

namespace {

// An exited session can stay up to about this much longer than reap_after, because its age is
// looked at only when the reaper wakes.
constexpr std::chrono::seconds kReapTick{60};
// Limits the wait for one session; KillAll applies it to each in turn.
constexpr std::chrono::seconds kCloseReapWait{5};

}  // namespace

Manager::Manager(ManagerOptions opts)
    : opts_(opts), reaper_(kit::TaskGroup::Options{.limit = 1, .name = "pty reaper", .starter = opts.starter}) {}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_shared<Manager>(opts); }

// When Session::Start fails the map is untouched, though the reaper may already be running; it
// then just sleeps on the empty map.
errs::Result<std::shared_ptr<Session>> Manager::Create(const std::vector<std::string>& argv, const std::string& tag,
                                                       const std::string& cwd,
                                                       const std::map<std::string, std::string>& env,
                                                       const std::string& owner) {
  SessionOptions so;
  so.argv = argv;
  so.tag = tag;
  so.cwd = cwd;
  so.env = env;
  so.owner = owner;
  so.ring_size = opts_.ring_size;
  // Ids are 32 random bits: draw again on the rare clash rather than
  // replacing a known session.
  for (int tries = 0; tries < 8; ++tries) {
    so.id = fmt::format("sess_{:08x}", static_cast<uint32_t>(std::random_device{}()));
    // A shared lock is enough for a look, and it ends with each try, so mu_ is not held while the
    // program starts.
    std::shared_lock lock(mu_);
    if (sessions_.count(so.id) == 0) break;
  }
  {
    // Before the program starts: a manager that cannot reap would keep every
    // exited session for good, so no session is made without the reaper.
    std::lock_guard lock(reaper_mu_);
    // The flag is set only after a successful start, so the next Create tries again after a
    // failure. Once Close has set stopped_, sessions are still made but no reaper is started.
    if (!stopped_ && !reaper_started_) {
      if (auto st = reaper_.Start([this] { ReapLoop(); }); !st) return errs::Fail(st.error());
      reaper_started_ = true;
    }
  }
  auto s = Session::Start(so);
  if (!s) return errs::Fail(s.error());
  {
    std::unique_lock lock(mu_);
    sessions_[(*s)->id()] = *s;
  }
  {
    // Under the lock: the reaper holds it from its look at the map to its
    // wait, so this wake-up cannot fall between the two.
    std::lock_guard lock(reaper_mu_);
    reaper_cv_.notify_all();
  }
  return *s;
}

errs::Result<std::shared_ptr<Session>> Manager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return errs::Fail(errs::Errorf("session not found: {}", id));
  return it->second;
}

std::vector<SessionInfo> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s->Info());
  return out;
}

std::vector<SessionInfo> Manager::ListByOwner(const std::string& owner) const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : sessions_) {
    if (s->owner() == owner) out.push_back(s->Info());
  }
  return out;
}

// With no non-empty substring every running session of the owner qualifies. On equal input times
// the first in id order wins, since only a strictly later time replaces the best.
std::shared_ptr<Session> Manager::FindRunning(const std::string& owner,
                                              const std::vector<std::string>& substrings) const {
  std::vector<std::string> wanted;
  for (const auto& sub : substrings) {
    if (!sub.empty()) wanted.push_back(textutil::ToLower(sub));
  }
  std::shared_lock lock(mu_);
  std::shared_ptr<Session> best;
  SystemTime best_at;
  for (const auto& [id, s] : sessions_) {
    if (s->status() != Status::kRunning) continue;
    if (!owner.empty() && s->owner() != owner) continue;
    const std::string cmd = textutil::ToLower(s->command());
    bool all = true;
    for (const auto& w : wanted) all = all && cmd.find(w) != std::string::npos;
    if (!all) continue;
    const SystemTime at = s->LastInputAt();
    if (!best || at > best_at) {
      best = s;
      best_at = at;
    }
  }
  return best;
}

errs::Status Manager::Kill(const std::string& id) {
  auto s = Get(id);
  if (!s) return errs::Fail(s.error());
  return (*s)->Kill();
}

// Ids are collected first because Kill goes through Get, which locks mu_ again, and a thread must
// not lock a shared_mutex it already holds. The result counts the sessions found, not the signals
// sent.
int Manager::KillByOwner(const std::string& owner) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->owner() == owner) ids.push_back(id);
    }
  }
  for (const auto& id : ids) (void)Kill(id);
  return static_cast<int>(ids.size());
}

void Manager::KillAll() {
  std::map<std::string, std::shared_ptr<Session>> gone;
  {
    // Exclusive over both the kills and the swap, so that no Create can file a session in between
    // and have it dropped without a kill.
    std::unique_lock lock(mu_);
    for (const auto& [id, s] : sessions_) (void)s->Kill();
    gone.swap(sessions_);
  }
  // Outside the lock: the reader threads record the exits (and reap) while
  // other calls go on.
  for (const auto& [id, s] : gone) s->WaitExit(kit::Context(), kCloseReapWait);
}

void Manager::Close() {
  {
    // Set under the lock so that the reaper cannot check stopped_, miss the notify and then sleep.
    // The lock must be released before the Wait, because ReapLoop needs it again to see the flag
    // and end.
    std::lock_guard lock(reaper_mu_);
    stopped_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.Wait();
  KillAll();
}

int Manager::Reap(SystemTime now) {
  std::unique_lock lock(mu_);
  int removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto exited = it->second->exited_at();
    // The comparison is strict: with ten minutes set, a session that exited exactly 600 seconds
    // ago stays until a later pass.
    if (it->second->status() == Status::kExited && exited && now - *exited > opts_.reap_after) {
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void Manager::ReapLoop() {
  std::unique_lock lock(reaper_mu_);
  while (!stopped_) {
    bool any;
    {
      // Held only for the look at the map; keeping it through the wait would block every Create
      // from filing its session.
      std::shared_lock map_lock(mu_);
      any = !sessions_.empty();
    }
    // With no session there is nothing to forget: sleep until a Create.
    if (any) {
      reaper_cv_.wait_for(lock, kReapTick);
    } else {
      reaper_cv_.wait(lock);
    }
    if (stopped_) break;
    // Reap needs only mu_, so Create and Close can take reaper_mu_ meanwhile. An early or spurious
    // wake-up merely costs one extra pass.
    lock.unlock();
    Reap(std::chrono::system_clock::now());
    lock.lock();
  }
}

}  // namespace pelmo::pty
