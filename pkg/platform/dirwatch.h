// What the kernel reports about changes in directories (inotify on Linux):
// entries created, removed, renamed in or out, and files closed after
// writing, in every process on this machine. A cache of a directory's
// contents uses it to look again at exactly the entries that changed.
//
// Events are queued by the kernel at the moment of the change, before the
// changing call returns: once a change is done, Drain gives its event. When
// the kernel's queue overflows, Drain gives one event with `lost` set and
// the rest is unknown. Not safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

class DirWatch {
 public:
  struct Event {
    int watch = -1;         // Add's answer for the directory
    std::string name;       // the entry in that directory; empty for the directory itself
    bool is_dir = false;    // the entry is a directory
    bool dir_gone = false;  // the watched directory was removed, moved away or is no longer watched
    bool lost = false;      // events were dropped: anything may have changed
  };

  // Fails when the system's limit of watch instances is reached.
  static errs::Result<std::unique_ptr<DirWatch>> New();
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching the directory's entries (links to it followed); gives
  // the watch's id, the same for a directory watched twice.
  errs::Result<int> Add(const std::string& dir);
  // Every event queued so far, oldest first, without waiting.
  errs::Result<std::vector<Event>> Drain();

 private:
  explicit DirWatch(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pelmo::platform
