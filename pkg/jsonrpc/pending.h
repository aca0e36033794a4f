// The table of our own requests that wait for their response, matched by
// integer id. Transport agnostic: Connection feeds it from its reader
// thread; an HTTP client can use it to match responses found in a stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/jsonrpc/message.h"
#include "pkg/kit/context.h"

namespace pelmo::jsonrpc {

// The peer's answer to one request: its raw result, or its error object.
struct Reply {
  std::string result;  // raw JSON ("null" at least) when error is unset
  std::optional<RpcError> error;
};

// Safe for concurrent use.
class PendingCalls {
 public:
  PendingCalls() = default;
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // A fresh id (1, 2, ...) with an entry waiting for its response. After
  // FailAll the entry is born failed with that error.
  int64_t Register();
  // Waits for the response of a registered id, the end of ctx (its error),
  // or FailAll (that error). The entry is gone when Wait returns, so a late
  // response is dropped. REQUIRES: id came from Register and is waited once.
  errs::Result<Reply> Wait(const kit::Context& ctx, int64_t id);
  // Drops an entry nobody will wait for (its request could not be sent).
  void Forget(int64_t id);
  // Hands a response (kind kResponse) to the request waiting for its id.
  // False when its id is not an integer or nobody waits for it (any more).
  bool Deliver(const Message& response);
  // Ends every waiting entry, and every entry registered later, with err.
  // Only the first call's error counts.
  void FailAll(const errs::Error& err);
  // Number of entries registered and not yet waited out.
  size_t size() const;

 private:
  struct Slot;
  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::optional<errs::Error> failed_;
  std::map<int64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace pelmo::jsonrpc
