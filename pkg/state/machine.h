// The run state of one agent: a small finite-state machine whose current state
// the agent reports in its state events and introspection reports.
//
// The agent sends "boot" once constructed, "user_input" when a turn starts and
// "loop_done" on every ending of a turn, so at run time it shows only INIT,
// IDLE and RUNNING; the other states and events complete the vocabulary.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::state {

// A state or event word. The values are the constants below, which live for
// the whole program, so a State or Event never dangles.
using State = std::string_view;
using Event = std::string_view;

inline constexpr State kInit = "INIT";
inline constexpr State kIdle = "IDLE";
inline constexpr State kRunning = "RUNNING";
inline constexpr State kWaitUser = "WAIT_USER";
inline constexpr State kUserInterrupt = "USER_INTERRUPT";
inline constexpr State kError = "ERROR";
inline constexpr State kShutdown = "SHUTDOWN";

inline constexpr Event kBoot = "boot";
inline constexpr Event kUserInput = "user_input";
inline constexpr Event kLoopDone = "loop_done";
inline constexpr Event kNeedConfirm = "need_confirm";
inline constexpr Event kHardStop = "hard_stop";
inline constexpr Event kErrorEvent = "error";
inline constexpr Event kResume = "resume";
inline constexpr Event kShutdownEvent = "shutdown";

// The move the transition table allows from state on event, or nullopt when
// the pair is refused (also for words outside the vocabulary). Pure.
std::optional<State> Next(std::string_view state, std::string_view event);

// Called after a transition with the state moved from, the state moved to
// and the event.
using Listener = std::function<void(State from, State to, Event event)>;

// Current is safe from any thread at any time. Transition reads, looks up and
// stores in separate steps, so two transitions of one machine must not run at
// once (the agent sends them only from its constructor and from its single
// running turn). Not copyable.
class Machine {
 public:
  // A machine in INIT.
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  State Current() const;

  // Moves by the table: on an allowed move stores the new state, calls every
  // listener in registration order (on this thread, outside the lock, so a
  // listener may read the state) and returns {new state, true}. A refused
  // move changes nothing, calls no listener and returns {current, false}; it
  // is not an error.
  std::pair<State, bool> Transition(std::string_view event);

  // Adds a listener for later transitions. Safe for concurrent use.
  void AddListener(Listener listener);

 private:
  mutable std::shared_mutex mu_;  // guards listeners_
  std::atomic<int> cur_;          // index into the state table
  std::vector<Listener> listeners_;
};

}  // namespace pelmo::state
