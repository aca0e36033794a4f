#include "pkg/agent/event_sink.h"

#include <algorithm>
#include <chrono>

namespace pelmo::agent {

EventSink::EventSink() : ch_(kit::MakeChannel<Event>(kEventCapacity + kFinalReserve)) {}

bool EventSink::Emit(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ch_->Size() + held_ >= kEventCapacity) return false;
  return ch_->TrySend(std::move(ev));
}

bool EventSink::EmitStart(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ch_->Size() + held_ + 2 > kEventCapacity) return false;
  if (!ch_->TrySend(std::move(ev))) return false;
  ++held_;
  return true;
}

void EventSink::EmitReserved(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ > 0) --held_;
  if (closed_) return;
  ch_->TrySend(std::move(ev));
}

errs::Status EventSink::EmitWait(const kit::Context& ctx, Event ev) {
  // The channel cannot tell a sender when the visible room frees up (its
  // real capacity includes the reserve), so a sender facing a full channel
  // polls; the pause grows to a few milliseconds, which a consumer that
  // falls behind does not notice.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return errs::Fail(errs::Error::Of(errs::kClosed));
      if (ch_->Size() + held_ < kEventCapacity) {
        if (ch_->TrySend(std::move(ev))) return {};
        return errs::Fail(errs::Error::Of(errs::kClosed));
      }
    }
    if (ctx.WaitFor(pause)) return errs::Fail(*ctx.Err());
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(4));
  }
}

bool EventSink::EmitFinal(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  return ch_->TrySend(std::move(ev));
}

void EventSink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  ch_->Close();
}

}  // namespace pelmo::agent
