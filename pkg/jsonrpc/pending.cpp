/*
 * Matches responses to blocked callers: Register puts a slot in the map under a new id, Wait
 * sleeps on that slot, and Deliver or FailAll fills it from another thread. An id must be
 * registered before its request is sent, because Deliver drops responses it finds no entry for.
 * mu_ guards the table and each slot has its own lock.
 */
#include "pkg/jsonrpc/pending.h"

#include <condition_variable>

namespace pelmo::jsonrpc {

struct PendingCalls::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<errs::Result<Reply>> outcome;

  // False when the slot already has its outcome.
  bool Fill(errs::Result<Reply> value) {
    {
      std::lock_guard lock(mu);
      // The first outcome wins, even after Wait took it: a moved-from optional still counts as
      // set.
      if (outcome) return false;
      outcome = std::move(value);
    }
    cv.notify_all();
    return true;
  }
};

int64_t PendingCalls::Register() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  int64_t id = ++next_id_;
  // No slot lock is needed, as no other thread can see the slot yet.
  if (failed_) slot->outcome = errs::Result<Reply>(tl::unexpect, *failed_);
  slots_.emplace(id, std::move(slot));
  return id;
}

errs::Result<Reply> PendingCalls::Wait(const kit::Context& ctx, int64_t id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return errs::Fail(errs::Errorf("jsonrpc: no pending request with id {}", id));
    slot = it->second;
  }
  // The callback may outlive this frame (see Context::OnDone), so it holds
  // the slot itself.
  kit::Context::Subscription sub = ctx.OnDone([slot] {
    // Taking the lock keeps this wake-up from falling between the waiter's check of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<errs::Result<Reply>> outcome;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->outcome.has_value() || ctx.Done(); });
    // A reply that is already there wins over a context that ended as well.
    if (slot->outcome) outcome = std::move(slot->outcome);
  }
  Forget(id);
  if (outcome) return std::move(*outcome);
  return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
}

void PendingCalls::Forget(int64_t id) {
  std::lock_guard lock(mu_);
  slots_.erase(id);
}

bool PendingCalls::Deliver(const Message& response) {
  std::optional<int64_t> id = IntId(response.id);
  if (!id) return false;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(*id);
    if (it == slots_.end()) return false;
    slot = it->second;
  }
  // The entry stays until its waiter leaves; a second response for the same
  // id finds it filled and is dropped.
  return slot->Fill(Reply{response.result, response.error});
}

void PendingCalls::FailAll(const errs::Error& err) {
  std::map<int64_t, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = err;
    // Entries registered earlier are in this copy; later ones see failed_ in Register, so none is
    // missed.
    slots = slots_;
  }
  for (auto& [id, slot] : slots) slot->Fill(errs::Result<Reply>(tl::unexpect, *failed_));
}

size_t PendingCalls::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace pelmo::jsonrpc
