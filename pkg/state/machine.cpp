#include "pkg/state/machine.h"

#include <array>
#include <mutex>

namespace pelmo::state {
namespace {

// The machine's cell holds an index into this list, so a reader always sees
// one whole state.
constexpr std::array<State, 7> kStates = {kInit, kIdle, kRunning, kWaitUser, kUserInterrupt, kError, kShutdown};

struct Move {
  State from;
  Event event;
  State to;
};

// Every pair not listed is refused. SHUTDOWN is final.
constexpr Move kTable[] = {
    {kInit, kBoot, kIdle},
    {kInit, kErrorEvent, kError},
    {kInit, kUserInput, kRunning},
    {kIdle, kUserInput, kRunning},
    {kIdle, kShutdownEvent, kShutdown},
    {kRunning, kLoopDone, kIdle},
    {kRunning, kNeedConfirm, kWaitUser},
    {kRunning, kHardStop, kUserInterrupt},
    {kRunning, kErrorEvent, kError},
    {kRunning, kShutdownEvent, kShutdown},
    {kWaitUser, kUserInput, kRunning},
    {kWaitUser, kResume, kRunning},
    {kWaitUser, kShutdownEvent, kShutdown},
    {kUserInterrupt, kResume, kRunning},
    {kUserInterrupt, kShutdownEvent, kShutdown},
    {kError, kResume, kRunning},
    {kError, kShutdownEvent, kShutdown},
};

int IndexOf(State s) {
  for (size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == s) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::optional<State> Next(std::string_view state, std::string_view event) {
  for (const Move& m : kTable) {
    if (m.from == state && m.event == event) return m.to;
  }
  return std::nullopt;
}

Machine::Machine() : cur_(IndexOf(kInit)) {}

State Machine::Current() const {
  const int i = cur_.load();
  return i >= 0 ? kStates[static_cast<size_t>(i)] : State();
}

std::pair<State, bool> Machine::Transition(std::string_view event) {
  const State from = Current();
  const auto to = Next(from, event);
  if (!to) return {from, false};
  cur_.store(IndexOf(*to));
  // The event word handed to listeners is the table's own constant, which
  // outlives the caller's text.
  Event ev;
  for (const Move& m : kTable) {
    if (m.event == event) {
      ev = m.event;
      break;
    }
  }
  std::vector<Listener> listeners;
  {
    std::shared_lock lock(mu_);
    listeners = listeners_;
  }
  for (const auto& fn : listeners) fn(from, *to, ev);
  return {*to, true};
}

void Machine::AddListener(Listener listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace pelmo::state
