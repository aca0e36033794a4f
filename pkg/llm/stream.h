// Stream: the reply of one model call, owned by whoever opened it.
//
// A provider produces the reply's events on a reader thread of its own into a
// bounded channel; the Stream is the consumer's end of that arrangement. It
// carries its own cancellation (a child of the caller's context), so that
// dropping a Stream is always safe: the destructor cancels the request,
// closes the channel (waking a reader blocked on a full channel), and
// discards what was queued, then waits for the reader thread, which ends
// shortly after (it sends with the stream's context). A reader thread that
// cannot be started makes the reply a single error event.
//
// Move-only. Recv, Events and Cancel may be called from any thread; moving or
// destroying a Stream needs external synchronization like any object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/llm/types.h"

namespace pelmo::llm {

// Capacity of the event channel of a provider's reply stream.
inline constexpr size_t kStreamCapacity = 32;

using EventChannel = kit::Channel<StreamEvent>;

// The work of a reader thread: sends the reply's events into out with ctx
// (so it never blocks once the stream is dropped) and returns when the reply
// ends or ctx does. The channel is closed for it afterwards.
using StreamProducer = std::function<void(const kit::Context& ctx, EventChannel& out)>;

class Stream {
 public:
  // An empty stream: no channel; Recv reports it closed at once.
  Stream() = default;
  ~Stream();
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs produce on a new thread under a cancellable child of parent, with a
  // channel of the given capacity that is closed when produce returns.
  static Stream Start(const kit::Context& parent, StreamProducer produce, size_t capacity = kStreamCapacity);
  // The same under a context the caller already derived (and its cancel),
  // for a provider that opens the request under the stream's own context so
  // that the request and the reader end together.
  static Stream Adopt(kit::Context ctx, kit::CancelFunc cancel, StreamProducer produce,
                      size_t capacity = kStreamCapacity);

  // A stream over events produced in advance (tests, replays): the channel
  // holds them all and is closed.
  static Stream FromEvents(std::vector<StreamEvent> events);

  // The next event; kClosed once the reply ended and every event was taken,
  // kDone when ctx ended first.
  kit::RecvResult<StreamEvent> Recv(const kit::Context& ctx);
  kit::RecvResult<StreamEvent> RecvFor(const kit::Context& ctx, kit::Clock::duration timeout);

  // The channel, for a kit::Select over the stream and other things.
  // REQUIRES: valid().
  EventChannel& Events() const { return *state_->events; }

  // Cancels the request: the reader stops and closes the channel. The events
  // already queued may still be received.
  void Cancel();

  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }

 private:
  struct State {
    std::shared_ptr<EventChannel> events;
    kit::CancelFunc cancel;
    std::unique_ptr<kit::TaskGroup> producer;  // the reader thread; none for FromEvents
  };
  void Release();

  std::unique_ptr<State> state_;
};

}  // namespace pelmo::llm
