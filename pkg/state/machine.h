// The run state of one agent: a small finite-state machine whose current state
// the agent reports in its state events and introspection reports.
//
// The agent sends kBoot once constructed, kUserInput when a turn starts and
// kLoopDone on every ending of a turn, so at run time it shows only INIT,
// IDLE and RUNNING; the other states and events complete the vocabulary.
//
// States and events are enums in memory; their words ("RUNNING",
// "user_input") appear only where they are written out or read back, through
// ToString and the Parse functions.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::state {

enum class State {
  kInit,           // "INIT"
  kIdle,           // "IDLE"
  kRunning,        // "RUNNING"
  kWaitUser,       // "WAIT_USER"
  kUserInterrupt,  // "USER_INTERRUPT"
  kError,          // "ERROR"
  kShutdown,       // "SHUTDOWN"
};

enum class Event {
  kBoot,         // "boot"
  kUserInput,    // "user_input"
  kLoopDone,     // "loop_done"
  kNeedConfirm,  // "need_confirm"
  kHardStop,     // "hard_stop"
  kError,        // "error"
  kResume,       // "resume"
  kShutdown,     // "shutdown"
};

// The words of the wire and the files.
std::string_view ToString(State state);
std::string_view ToString(Event event);
// The exact word (case matters), or nullopt for anything else.
std::optional<State> ParseState(std::string_view word);
std::optional<Event> ParseEvent(std::string_view word);

// The move the transition table allows from state on event, or nullopt when
// the pair is refused. Pure.
std::optional<State> Next(State state, Event event);

// Called after a transition with the state moved from, the state moved to
// and the event.
using Listener = std::function<void(State from, State to, Event event)>;

// Current is safe from any thread at any time. Transition reads, looks up and
// stores in separate steps, so two transitions of one machine must not run at
// once (the agent sends them only from its constructor and from its single
// running turn). Not copyable.
class Machine {
 public:
  // A machine in kInit.
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  State Current() const;

  // Moves by the table: on an allowed move stores the new state, calls every
  // listener in registration order (on this thread, outside the lock, so a
  // listener may read the state) and returns {new state, true}. A refused
  // move changes nothing, calls no listener and returns {current, false}; it
  // is not an error.
  std::pair<State, bool> Transition(Event event);

  // Adds a listener for later transitions. Safe for concurrent use.
  void AddListener(Listener listener);

 private:
  mutable std::shared_mutex mu_;  // guards listeners_
  std::atomic<State> cur_;
  std::vector<Listener> listeners_;
};

}  // namespace pelmo::state
