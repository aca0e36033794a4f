#include "pkg/jsonrpc/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/jsonkit/reader.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/kit/wait_state.h"
#include "pkg/platform/system.h"

namespace pelmo::jsonrpc {

using nlohmann::json;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

errs::Error SysError(const char* what, int err) { return errs::Errorf("jsonrpc: {}: {}", what, std::strerror(err)); }

}  // namespace

struct Connection::Impl {
  ConnectionOptions opts;
  platform::UniqueFd in;
  platform::UniqueFd wake_read, wake_write;  // Close wakes the reader's poll through this pipe
  Router router;
  PendingCalls pending;
  kit::Context base_ctx;
  kit::CancelFunc cancel_base;
  std::atomic<bool> closed{false};

  std::mutex write_mu;  // one whole line per holder
  platform::UniqueFd out;
  int out_fd = -1;  // out's number, for shutdown without the lock

  // Reader state, touched by the reader thread only.
  std::string line;
  bool discarding = false;
  bool line_too_long = false;  // under end_on_long_line: reading is over

  // The dispatch thread's queue (notifications, and requests under kInOrder).
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Message> queue;
  bool queue_stop = false;
  uint64_t notes_received = 0;  // reader side, under queue_mu
  uint64_t notes_done = 0;      // dispatch side, under queue_mu
  uint64_t queued = 0;          // messages put on the queue, under queue_mu
  uint64_t dispatched = 0;      // of those, handled to the end, under queue_mu

  // Request threads, at most opts.max_active_requests at once; the group
  // joins finished ones as it starts more. Set by the constructor.
  std::unique_ptr<kit::TaskGroup> workers;

  // The reader and the dispatcher.
  kit::TaskGroup loops{kit::TaskGroup::Options{.limit = 2, .name = "jsonrpc connection", .starter = {}}};
  bool started = false;

  // A caller's Wait is woken by its context's end through a callback that
  // holds only this, never the Impl: the context may destroy its callbacks
  // on another thread after the caller returned, and the last reference to
  // the Impl (whose groups join threads) must not go there.
  using Sync = kit::WaitState;
  const std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  std::mutex& done_mu = sync->mu;
  std::condition_variable& done_cv = sync->cv;
  bool reader_done = false;
  errs::Status read_status;

  errs::Status WriteLine(std::string text) {
    text += '\n';
    std::lock_guard lock(write_mu);
    if (closed.load()) out.reset();
    if (!out) return errs::Fail(errs::Error::Of(kConnectionClosed));
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(out.get(), text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed.load()) return errs::Fail(errs::Error::Of(kConnectionClosed));
        if (errno == EPIPE) return errs::Fail(errs::Error::Wrap("jsonrpc: write", errs::Error::Of(kPeerClosed)));
        return errs::Fail(SysError("write", errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  void Send(const Message& msg) { (void)WriteLine(Encode(msg)); }

  void ReplyError(int code, std::string message) {
    if (!opts.answer_bad_lines) return;
    Send(MakeErrorResponse("", RpcError{code, std::move(message), ""}));
  }

  void Close() {
    if (closed.exchange(true)) return;
    cancel_base();
    // shutdown reaches the peer even when another descriptor of the same
    // socket stays open (the reading side, a dup), and it also wakes a writer
    // blocked on a peer that stopped reading. The descriptor itself is closed
    // by whoever holds the write lock last (here, or that writer).
    ::shutdown(out_fd, SHUT_WR);
    {
      std::unique_lock lock(write_mu, std::try_to_lock);
      if (lock.owns_lock()) out.reset();
    }
    pending.FailAll(errs::Error::Of(kConnectionClosed));
    if (wake_write) {
      char b = 1;
      (void)!::write(wake_write.get(), &b, 1);
    }
    {
      std::lock_guard lock(queue_mu);
      queue_stop = true;
    }
    queue_cv.notify_all();
  }

  void RunRequest(const Message& msg) {
    Routed routed = router.Dispatch(base_ctx, msg);
    Send(routed.response);
    if (routed.close_connection) Close();
  }

  void StartRequest(Message msg, uint64_t after_notes, const std::shared_ptr<Impl>& self) {
    auto started = workers->Start(
        [this, self, msg, after_notes] {
          bool run;
          {
            std::unique_lock lock(queue_mu);
            queue_cv.wait(lock, [&] { return notes_done >= after_notes || queue_stop; });
            run = notes_done >= after_notes && !queue_stop;
          }
          if (run) RunRequest(msg);
        },
        kit::TaskGroup::WhenFull::kFail);
    if (started) return;
    // A peer that floods us with requests must not exhaust our threads.
    if (errs::Is(started.error(), kit::kBusy)) {
      Send(MakeErrorResponse(msg.id, RpcError{kInternalError, "too many requests in progress", ""}));
    } else {
      Send(MakeErrorResponse(msg.id, RpcError{kInternalError, "cannot start a handler thread", ""}));
    }
  }

  // The queue's bound (see max_queued_messages): the reader waits for the
  // dispatcher to take one, so a fast peer is slowed down by the pipe rather
  // than growing our memory; nothing is dropped. False once the connection
  // is closing (the message is then of no use). REQUIRES: lock holds queue_mu.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock) {
    const size_t bound = std::max<size_t>(opts.max_queued_messages, 1);
    queue_cv.wait(lock, [&] { return queue.size() < bound || queue_stop; });
    return !queue_stop;
  }

  void HandleLine(std::string_view text, const std::shared_ptr<Impl>& self) {
    if (text.empty()) return;
    auto decoded = Decode(text);
    if (!decoded) {
      const std::string why = decoded.error().msg();
      if (why.rfind("parse error", 0) == 0) {
        ReplyError(kParseError, "parse error");
      } else {
        ReplyError(kInvalidRequest, why);
      }
      return;
    }
    Message msg = std::move(*decoded);
    switch (msg.Kind()) {
      case MessageKind::kResponse:
        (void)pending.Deliver(msg);
        return;
      case MessageKind::kNotification: {
        std::unique_lock lock(queue_mu);
        if (!WaitForRoom(lock)) return;
        ++notes_received;
        ++queued;
        queue.push_back(std::move(msg));
        queue_cv.notify_all();
        return;
      }
      case MessageKind::kRequest:
        if (opts.requests == RequestPolicy::kInOrder) {
          std::unique_lock lock(queue_mu);
          if (!WaitForRoom(lock)) return;
          ++queued;
          queue.push_back(std::move(msg));
          queue_cv.notify_all();
        } else {
          uint64_t after;
          {
            std::lock_guard lock(queue_mu);
            after = notes_received;
          }
          StartRequest(std::move(msg), after, self);
        }
        return;
      case MessageKind::kEmpty:
        return;
    }
  }

  // Splits a chunk into lines; a line over the limit is dropped whole and
  // answered once its end arrives.
  void Feed(std::string_view chunk, const std::shared_ptr<Impl>& self) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!discarding) {
        if (line.size() + part.size() > opts.max_line_bytes) {
          if (opts.end_on_long_line) {
            line_too_long = true;
            line.clear();
            line.shrink_to_fit();
            return;
          }
          discarding = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      if (discarding) {
        discarding = false;
        ReplyError(kInvalidRequest, "message too large");
      } else {
        std::string complete = std::move(line);
        line.clear();
        HandleLine(complete, self);
      }
      if (closed.load()) return;
    }
  }

  void ReadLoop(const std::shared_ptr<Impl>& self) {
    std::vector<char> buf(kReadChunk);
    errs::Status status;
    bool peer_closed = false;
    while (!closed.load()) {
      pollfd fds[2] = {{in.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        status = errs::Fail(SysError("poll", errno));
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        status = errs::Fail(SysError("read", errno));
        break;
      }
      if (n == 0) {
        peer_closed = true;
        break;
      }
      Feed(std::string_view(buf.data(), static_cast<size_t>(n)), self);
      if (line_too_long) {
        status = errs::Fail(errs::Error::Of(kLineTooLong));
        break;
      }
    }
    // The ending is recorded before any caller is woken: a caller whose call
    // failed asks Done() to decide whether to start its peer again.
    {
      std::lock_guard lock(done_mu);
      reader_done = true;
      read_status = status;
    }
    // Whatever stopped the reading, no response can come any more.
    // A read error counts as the peer gone: nothing more can come from it.
    if (closed.load()) {
      pending.FailAll(errs::Error::Of(kConnectionClosed));
    } else if (line_too_long) {
      pending.FailAll(errs::Error::Of(kLineTooLong));
    } else if (peer_closed || !status) {
      pending.FailAll(errs::Error::Of(kPeerClosed));
    }
    done_cv.notify_all();
  }

  void DispatchLoop() {
    for (;;) {
      Message msg;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return !queue.empty() || queue_stop; });
        if (queue_stop) return;
        msg = std::move(queue.front());
        queue.pop_front();
      }
      queue_cv.notify_all();  // room for a reader waiting at the bound
      if (msg.Kind() == MessageKind::kNotification) {
        (void)router.Notify(base_ctx, msg);
        std::lock_guard lock(queue_mu);
        ++notes_done;
        ++dispatched;
        queue_cv.notify_all();
      } else {
        RunRequest(msg);
        std::lock_guard lock(queue_mu);
        ++dispatched;
        queue_cv.notify_all();
      }
    }
  }
};

Connection::Connection(platform::UniqueFd in, platform::UniqueFd out, ConnectionOptions opts)
    : impl_(std::make_shared<Impl>()) {
  platform::IgnoreWriteSignals();
  impl_->opts = opts;
  impl_->workers = std::make_unique<kit::TaskGroup>(
      kit::TaskGroup::Options{.limit = opts.max_active_requests, .name = "jsonrpc handler", .starter = {}});
  impl_->in = std::move(in);
  impl_->out = std::move(out);
  impl_->out_fd = impl_->out.get();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_base = cancel;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    impl_->wake_read.reset(p[0]);
    impl_->wake_write.reset(p[1]);
  }
}

Connection::~Connection() {
  Close();
  impl_->loops.Wait();
  impl_->workers->Wait();
}

Router& Connection::router() { return impl_->router; }

void Connection::Start() {
  if (impl_->started) return;
  impl_->started = true;
  std::shared_ptr<Impl> self = impl_;
  auto started = impl_->loops.Start([self] { self->DispatchLoop(); });
  if (started) started = impl_->loops.Start([self] { self->ReadLoop(self); });
  if (!started) {
    // Nothing will be read: the connection ends at once with the reason,
    // which Wait gives, and calls fail as on a closed connection.
    impl_->Close();
    {
      std::lock_guard lock(impl_->done_mu);
      impl_->reader_done = true;
      impl_->read_status = errs::Fail(started.error());
    }
    impl_->done_cv.notify_all();
  }
}

errs::Result<Reply> Connection::Request(const kit::Context& ctx, std::string_view method, std::string params) {
  const std::string prefix = fmt::format("jsonrpc: call {}", method);
  if (impl_->closed.load()) return errs::Fail(errs::Error::Wrap(prefix, errs::Error::Of(kConnectionClosed)));
  int64_t id = impl_->pending.Register();
  auto written = impl_->WriteLine(Encode(MakeRequest(id, std::string(method), std::move(params))));
  if (!written) {
    impl_->pending.Forget(id);
    return errs::Fail(errs::Error::Wrap(prefix, written.error()));
  }
  auto reply = impl_->pending.Wait(ctx, id);
  if (!reply) return errs::Fail(errs::Error::Wrap(prefix, reply.error()));
  return reply;
}

errs::Result<json> Connection::Call(const kit::Context& ctx, std::string_view method, const json& params) {
  auto reply = Request(ctx, method, params.is_null() ? std::string() : Dump(params));
  if (!reply) return errs::Fail(reply.error());
  if (reply->error) return errs::Fail(errs::Error::Wrap(fmt::format("jsonrpc: call {}", method), reply->error->ToError()));
  json result = jsonkit::ParseOrDiscarded<json>(reply->result);
  if (result.is_discarded()) return errs::Fail(errs::Errorf("jsonrpc: call {}: result is not JSON", method));
  return result;
}

errs::Status Connection::NotifyRaw(std::string_view method, std::string params) {
  return impl_->WriteLine(Encode(MakeNotification(std::string(method), std::move(params))));
}

errs::Status Connection::Notify(std::string_view method, const json& params) {
  return NotifyRaw(method, params.is_null() ? std::string() : Dump(params));
}

void Connection::Close() { impl_->Close(); }

errs::Status Connection::Wait(const kit::Context& ctx) {
  kit::Context::Subscription sub = kit::WakeOnDone(ctx, impl_->sync);
  std::unique_lock lock(impl_->done_mu);
  impl_->done_cv.wait(lock, [&] { return impl_->reader_done || ctx.Done(); });
  if (impl_->reader_done) return impl_->read_status;
  return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
}

bool Connection::Drain(const kit::Context& ctx) {
  for (;;) {
    bool idle;
    {
      std::lock_guard lock(impl_->queue_mu);
      idle = impl_->dispatched == impl_->queued;
    }
    if (idle) idle = impl_->workers->Running() == 0;
    if (idle) return true;
    if (ctx.Done()) return false;
    // Only at the end of a connection, and bounded by ctx: a short nap is
    // simpler than waking on every handler's return.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Connection::Done() const {
  std::lock_guard lock(impl_->done_mu);
  return impl_->reader_done;
}

}  // namespace pelmo::jsonrpc
