#include "pkg/platform/terminal_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/platform/fd.h"
#include "pkg/platform/system.h"

namespace pelmo::platform {

namespace {

// Which place: a terminal by its device, a pipe or file by device and inode.
struct Key {
  bool terminal = false;
  dev_t dev = 0;
  ino_t ino = 0;

  bool operator==(const Key&) const = default;
};

std::optional<Key> KeyOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISCHR(st.st_mode) && IsTerminal(fd)) return Key{true, st.st_rdev, 0};
  return Key{false, st.st_dev, st.st_ino};
}

}  // namespace

namespace detail {

// One place and the line its writers share. A terminal is one screen and a
// pipe one stream of bytes: whoever wrote last decides where the line stands.
struct Place {
  std::mutex mu;  // held for one write at a time; guards the fields below
  bool used = false;
  Key key;  // changed only under both mu and the table's lock
  bool open = false;
  int by_fd = -1;
  uint64_t last_use = 0;  // the table's lock guards this one
};

}  // namespace detail

namespace {

using detail::Place;

// A process writes its lines to a handful of places (standard output and
// error, a log). Past this many, the place used longest ago whose line is
// not open gives up its slot: a place at the start of a line has nothing
// to remember.
constexpr size_t kMaxPlaces = 16;

struct Places {
  std::mutex mu;
  uint64_t uses = 0;
  std::array<Place, kMaxPlaces> slots;
};

Places& Table() {
  static Places t;
  return t;
}

// The slot of key, with add one made for it when it has none; null when it
// has none (and, with add, when every slot is busy). Not locked: the caller
// locks it and checks that it is still key's.
Place* Slot(const Key& key, bool add) {
  Places& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (Place& p : t.slots) {
    if (p.used && p.key == key) {
      p.last_use = ++t.uses;
      return &p;
    }
  }
  if (!add) return nullptr;
  // A free slot first, then one whose line is not open, then any; the one
  // used longest ago first, and never one a write holds now. (A free slot's
  // last use is 0.)
  std::array<Place*, kMaxPlaces> order;
  for (size_t i = 0; i < kMaxPlaces; ++i) order[i] = &t.slots[i];
  std::sort(order.begin(), order.end(), [](const Place* a, const Place* b) { return a->last_use < b->last_use; });
  Place* pick = nullptr;
  for (const bool any : {false, true}) {
    for (Place* p : order) {
      if (!p->mu.try_lock()) continue;
      if (!p->used || !p->open || any) {
        pick = p;
        break;
      }
      p->mu.unlock();
    }
    if (pick != nullptr) break;
  }
  if (pick == nullptr) return nullptr;
  pick->used = true;
  pick->key = key;
  pick->open = false;
  pick->by_fd = -1;
  pick->last_use = ++t.uses;
  pick->mu.unlock();
  return pick;
}

// fd's place, locked; null when fd has none.
Place* Lock(int fd, bool add) {
  const std::optional<Key> key = KeyOf(fd);
  if (!key) return nullptr;
  for (;;) {
    Place* p = Slot(*key, add);
    if (p == nullptr) return nullptr;
    p->mu.lock();
    if (p->used && p->key == *key) return p;
    // Given to another place between the look-up and the lock: again.
    p->mu.unlock();
  }
}

}  // namespace

namespace detail {

SharedLine::SharedLine(int fd) : fd_(fd), place_(Lock(fd, /*add=*/true)) {
  if (place_ == nullptr) return;
  if (place_->open && place_->by_fd != fd_) {
    (void)WriteAll(fd_, "\n");
    place_->open = false;
  }
}

SharedLine::~SharedLine() {
  if (place_ != nullptr) place_->mu.unlock();
}

void SharedLine::Wrote(std::string_view data) {
  if (place_ == nullptr || data.empty()) return;
  place_->open = data.back() != '\n';
  place_->by_fd = fd_;
}

}  // namespace detail

void EndOpenLine(int fd) {
  Place* p = Lock(fd, /*add=*/false);
  if (p == nullptr) return;
  if (p->open) {
    (void)WriteAll(fd, "\n");
    p->open = false;
  }
  p->mu.unlock();
}

bool ColorOn(int fd, bool no_color_flag) {
  if (no_color_flag || !IsTerminal(fd)) return false;
  // The common convention: NO_COLOR set to anything but empty turns colour off.
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace pelmo::platform
