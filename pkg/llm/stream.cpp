#include "pkg/llm/stream.h"

#include <utility>

namespace pelmo::llm {

Stream::~Stream() { Release(); }

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Stream::Release() {
  if (!state_) return;
  if (state_->cancel) state_->cancel();
  state_->events->Close();
  // Queued events may hold large texts; free them now rather than when the
  // reader lets go of its share.
  while (state_->events->TryRecv().ok()) {
  }
  // The reader was told to stop above; the owner of the reply is the owner
  // of its thread and waits for it, so no reader outlives its stream.
  if (state_->producer) state_->producer->Wait();
  state_.reset();
}

Stream Stream::Start(const kit::Context& parent, StreamProducer produce, size_t capacity) {
  auto [ctx, cancel] = kit::WithCancel(parent);
  return Adopt(std::move(ctx), std::move(cancel), std::move(produce), capacity);
}

Stream Stream::Adopt(kit::Context ctx, kit::CancelFunc cancel, StreamProducer produce, size_t capacity) {
  Stream s;
  s.state_ = std::make_unique<State>();
  s.state_->events = kit::MakeChannel<StreamEvent>(capacity);
  s.state_->cancel = cancel;
  s.state_->producer = std::make_unique<kit::TaskGroup>(
      kit::Context::Background(), kit::TaskGroup::Options{.limit = 1, .name = "model stream", .starter = {}});
  auto started = s.state_->producer->Start(
      [ctx = ctx, cancel = cancel, out = s.state_->events, produce = std::move(produce)]() mutable {
        produce(ctx, *out);
        out->Close();
        // Releases the child context's registration with its parent once the
        // reply is over, even while the consumer still holds the Stream.
        cancel();
      });
  if (!started) {
    // No reader: the reply is this one error.
    StreamEvent ev;
    ev.type = StreamEventType::kError;
    ev.err = started.error();
    (void)s.state_->events->TrySend(std::move(ev));
    s.state_->events->Close();
    cancel();
  }
  return s;
}

Stream Stream::FromEvents(std::vector<StreamEvent> events) {
  Stream s;
  s.state_ = std::make_unique<State>();
  s.state_->events = kit::MakeChannel<StreamEvent>(events.size());
  for (auto& ev : events) s.state_->events->TrySend(std::move(ev));
  s.state_->events->Close();
  return s;
}

kit::RecvResult<StreamEvent> Stream::Recv(const kit::Context& ctx) {
  if (!state_) return kit::RecvResult<StreamEvent>::NoValue(kit::RecvStatus::kClosed);
  return state_->events->Recv(ctx);
}

kit::RecvResult<StreamEvent> Stream::RecvFor(const kit::Context& ctx, kit::Clock::duration timeout) {
  if (!state_) return kit::RecvResult<StreamEvent>::NoValue(kit::RecvStatus::kClosed);
  return state_->events->RecvFor(ctx, timeout);
}

void Stream::Cancel() {
  if (state_ && state_->cancel) state_->cancel();
}

}  // namespace pelmo::llm
