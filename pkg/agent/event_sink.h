// EventSink: the sending side of one turn's Event channel.
//
// Three kinds of send, because a turn must neither block forever on a
// consumer that has gone away nor lose the events that tell the consumer how
// the turn ended:
//  - Emit: never waits; dropped when the visible room (kEventCapacity) is
//    used up. Tool progress, notices, forwarded events.
//  - EmitWait: waits for visible room, giving up when ctx ends. The model's
//    streamed text, reasoning and usage: a slow consumer slows the stream.
//  - EmitStart / EmitReserved: a tool call's start and its result come as a
//    pair or not at all (a consumer shown a result without its call, or a
//    call that never ends, is worse off than one shown neither). EmitStart
//    is dropped like Emit, but only sends when the result's room can be
//    held back with it; EmitReserved then always fits.
//  - EmitFinal: never waits and is never dropped: it goes into a reserve
//    kept behind the visible room for the turn's closing events (the closing
//    notice or diagnostic, error, turn_done, state).
// After Close nothing more is sent (late senders that reached the sink
// through the agent's current-turn pointer are ignored, not crashed).
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <mutex>

#include "pkg/agent/event.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::agent {

// The room a consumer sees for ordinary events.
inline constexpr size_t kEventCapacity = 32;
// Room behind it for the closing events of a turn; a turn sends at most
// five of them.
inline constexpr size_t kFinalReserve = 8;

class EventSink {
 public:
  EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // The channel the caller reads.
  const EventChannel& channel() const { return ch_; }

  // False when dropped (full or closed).
  bool Emit(Event ev);
  // Fails with ctx's error when it ends first, or errs::kClosed.
  errs::Status EmitWait(const kit::Context& ctx, Event ev);
  // False when dropped (full or closed); true holds room for one
  // EmitReserved.
  bool EmitStart(Event ev);
  // Sends into the room a successful EmitStart held back (nothing after Close).
  void EmitReserved(Event ev);
  // False only after Close or when the reserve itself is used up.
  bool EmitFinal(Event ev);

  void Close();

 private:
  std::mutex mu_;  // orders sends against Close and the visible-room test
  bool closed_ = false;
  size_t held_ = 0;  // visible room promised to EmitReserved
  EventChannel ch_;
};

}  // namespace pelmo::agent
