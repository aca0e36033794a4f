// WaitGroup: waits for a set of concurrent tasks to finish, like Go's
// sync.WaitGroup. The starter calls Add before starting each task, each task
// calls Done when it ends, and Wait blocks until all have.
//
// Safe for concurrent use. Copies share one counter, so a task may capture a
// copy and the group needs no lifetime management beyond that.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::kit {

class WaitGroup {
 public:
  WaitGroup();

  // Adds n (negative to subtract) to the number of running tasks; waiters
  // wake when it reaches zero. REQUIRES: the number never drops below zero.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // The number of running tasks now.
  int64_t Count() const;

  // Blocks until the number of running tasks is zero.
  void Wait() const;
  // Wait that gives up with the context's error when ctx ends first. The
  // tasks keep running; stopping them is their own contexts' business.
  errs::Status Wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelmo::kit
