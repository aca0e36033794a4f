/*
 * Runs tasks in one group: a refused start comes back as false, and stopping, also on destruction,
 * cancels before it waits because a task may end only on cancellation.
 */
#include "pkg/agent/background.h"

#include <utility>

namespace pelmo::agent {

BackgroundTasks::BackgroundTasks()
    : group_(kit::Context::Background(), kit::TaskGroup::Options{.limit = 0, .name = "background task", .starter = {}}) {}

BackgroundTasks::~BackgroundTasks() { Stop(); }

bool BackgroundTasks::Start(std::function<void(const kit::Context&)> fn) {
  return group_.Start(std::move(fn)).has_value();
}

void BackgroundTasks::Stop() {
  group_.Cancel();
  group_.Wait();
}

int BackgroundTasks::Running() const { return static_cast<int>(group_.Running()); }

}  // namespace pelmo::agent
