/*
 * Converts states and events to their words and back, and moves a machine by a fixed table. Next
 * holds the whole table as nested switches and touches no object. Machine::Transition asks it for
 * the target, stores that in the atomic cur_, then calls the listeners. The Parse functions find a
 * word by comparing it with ToString of each value, so a word is spelled in one place only.
 */
#include "pkg/state/machine.h"

#include <mutex>

namespace pelmo::state {

std::string_view ToString(State state) {
  switch (state) {
    case State::kInit:
      return "INIT";
    case State::kIdle:
      return "IDLE";
    case State::kRunning:
      return "RUNNING";
    case State::kWaitUser:
      return "WAIT_USER";
    case State::kUserInterrupt:
      return "USER_INTERRUPT";
    case State::kError:
      return "ERROR";
    case State::kShutdown:
      return "SHUTDOWN";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so a compiler can warn when a new state lacks a case.
  return "";
}

std::string_view ToString(Event event) {
  switch (event) {
    case Event::kBoot:
      return "boot";
    case Event::kUserInput:
      return "user_input";
    case Event::kLoopDone:
      return "loop_done";
    case Event::kNeedConfirm:
      return "need_confirm";
    case Event::kHardStop:
      return "hard_stop";
    case Event::kError:
      return "error";
    case Event::kResume:
      return "resume";
    case Event::kShutdown:
      return "shutdown";
  }
  return "";
}

std::optional<State> ParseState(std::string_view word) {
  // A new state must join this list as well as ToString, or its word could be written out but not
  // read back.
  for (State s : {State::kInit, State::kIdle, State::kRunning, State::kWaitUser, State::kUserInterrupt, State::kError,
                  State::kShutdown}) {
    if (ToString(s) == word) return s;
  }
  return std::nullopt;
}

std::optional<Event> ParseEvent(std::string_view word) {
  for (Event e : {Event::kBoot, Event::kUserInput, Event::kLoopDone, Event::kNeedConfirm, Event::kHardStop,
                  Event::kError, Event::kResume, Event::kShutdown}) {
    if (ToString(e) == word) return e;
  }
  return std::nullopt;
}

// Every pair not listed is refused. SHUTDOWN is final.
std::optional<State> Next(State state, Event event) {
  switch (state) {
    case State::kInit:
      if (event == Event::kBoot) return State::kIdle;
      if (event == Event::kError) return State::kError;
      if (event == Event::kUserInput) return State::kRunning;
      return std::nullopt;
    case State::kIdle:
      if (event == Event::kUserInput) return State::kRunning;
      if (event == Event::kShutdown) return State::kShutdown;
      return std::nullopt;
    case State::kRunning:
      switch (event) {
        case Event::kLoopDone:
          return State::kIdle;
        case Event::kNeedConfirm:
          return State::kWaitUser;
        case Event::kHardStop:
          return State::kUserInterrupt;
        case Event::kError:
          return State::kError;
        case Event::kShutdown:
          return State::kShutdown;
        // Refused by name rather than by a default, so a compiler can point here when an event is
        // added.
        case Event::kBoot:
        case Event::kUserInput:
        case Event::kResume:
          return std::nullopt;
      }
      return std::nullopt;
    case State::kWaitUser:
      if (event == Event::kUserInput || event == Event::kResume) return State::kRunning;
      if (event == Event::kShutdown) return State::kShutdown;
      return std::nullopt;
    // Unlike WAIT_USER, these two refuse user_input: only resume leads back to RUNNING.
    case State::kUserInterrupt:
    case State::kError:
      if (event == Event::kResume) return State::kRunning;
      if (event == Event::kShutdown) return State::kShutdown;
      return std::nullopt;
    case State::kShutdown:
      return std::nullopt;
  }
  return std::nullopt;
}

Machine::Machine() : cur_(State::kInit) {}

State Machine::Current() const { return cur_.load(); }

std::pair<State, bool> Machine::Transition(Event event) {
  const State from = Current();
  const auto to = Next(from, event);
  if (!to) return {from, false};
  cur_.store(*to);
  // Listeners run from a copy, because a listener that calls AddListener while mu_ is held would
  // deadlock on the exclusive lock. One added during these calls is first called on the next
  // allowed move.
  std::vector<Listener> listeners;
  {
    std::shared_lock lock(mu_);
    listeners = listeners_;
  }
  for (const auto& fn : listeners) fn(from, *to, event);
  return {*to, true};
}

void Machine::AddListener(Listener listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace pelmo::state
