/*
 * Runs a scripted HTTP/1.1 server on loopback for provider tests. One thread accepts connections
 * and starts a further thread for each, which reads a request, records it, picks a reply and plays
 * its steps, then reads the next request on the same connection. Queued replies, the responder,
 * recorded requests, connection threads and the count of client closes are shared under mu_, and
 * cv_ wakes tests waiting on requests or closes. Closing the write end of the stop pipe wakes each
 * blocked poll, which lets the destructor join the threads.
 */
#include "pkg/llm/providers/testing/fake_vendor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/test_http.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::providers::testing {

// ---- Reply --------------------------------------------------------------

Reply Reply::Full(int status, std::string body, std::vector<httpclient::Headers::Field> headers) {
  Reply r;
  r.mode_ = Mode::kFull;
  r.status_ = status;
  r.headers_ = std::move(headers);
  // The whole body is kept as a single bytes step, which Serve later joins and measures for
  // Content-Length.
  r.steps_.push_back(Step{Step::Kind::kBytes, std::move(body), nullptr, 0, {}});
  return r;
}

Reply Reply::JSON(int status, std::string body, std::vector<httpclient::Headers::Field> headers) {
  // Added after the caller's own headers, and without checking whether they already hold a
  // Content-Type.
  headers.emplace_back("Content-Type", "application/json");
  return Full(status, std::move(body), std::move(headers));
}

Reply Reply::Stream(int status) {
  Reply r;
  r.mode_ = Mode::kStream;
  r.status_ = status;
  r.headers_.emplace_back("Content-Type", "text/event-stream");
  r.headers_.emplace_back("Cache-Control", "no-cache");
  return r;
}

Reply Reply::Silent() {
  Reply r;
  r.mode_ = Mode::kSilent;
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.mode_ = Mode::kDrop;
  return r;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Raw(std::string bytes) {
  steps_.push_back(Step{Step::Kind::kBytes, std::move(bytes), nullptr, 0, {}});
  return *this;
}

Reply& Reply::Shared(std::shared_ptr<const std::string> bytes, size_t chunk_bytes) {
  // A chunk size of 0 is raised to 1, because Serve advances by this amount and would otherwise
  // loop for ever.
  steps_.push_back(Step{Step::Kind::kShared, {}, std::move(bytes), chunk_bytes == 0 ? 1 : chunk_bytes, {}});
  return *this;
}

Reply& Reply::Data(std::string_view data) { return Raw(fmt::format("data: {}\n\n", data)); }

Reply& Reply::Event(std::string_view event, std::string_view data) {
  return Raw(fmt::format("event: {}\ndata: {}\n\n", event, data));
}

Reply& Reply::Anthropic(std::string_view json) {
  std::string type = "message";
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // the event name stays "message" and the bytes are still sent as given. This lets a test script
  // broken data.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_object() && j.contains("type") && j["type"].is_string()) type = j["type"].get<std::string>();
  return Event(type, json);
}

Reply& Reply::Done() { return Data("[DONE]"); }

Reply& Reply::Pause(std::chrono::milliseconds d) {
  steps_.push_back(Step{Step::Kind::kPause, {}, nullptr, 0, d});
  return *this;
}

Reply& Reply::Cut() {
  // Serve closes the connection at this step, so steps added after it are not played.
  steps_.push_back(Step{Step::Kind::kCut, {}, nullptr, 0, {}});
  return *this;
}

Reply& Reply::Hang() {
  steps_.push_back(Step{Step::Kind::kHang, {}, nullptr, 0, {}});
  return *this;
}

// ---- Connection ---------------------------------------------------------

class FakeVendor::Conn {
 public:
  enum class Wait { kTimeout, kStop, kClientClosed };

  Conn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
    // Non-blocking mode moves all waiting into poll, where the stop pipe is watched too; a
    // blocking recv or send could hold up the destructor.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  // The connection owns fd_, while stop_fd_ belongs to the server and must stay open until this
  // thread has been joined.
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One request with its Content-Length body; nullopt once the client closed
  // or the server stops.
  std::optional<RecordedRequest> ReadRequest() {
    size_t head_end;
    // The buffer is searched before reading, since it may already hold the next request from an
    // earlier read.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    auto head = httpclient::testing::ParseRequestHead(std::string_view(buffer_.data(), head_end));
    if (!head) return std::nullopt;
    RecordedRequest req{std::move(head->method), std::move(head->target), std::move(head->headers), {}};
    // Erased only once req holds the head, because the parser was given a view into buffer_. The 4
    // covers the blank line's two CRLF pairs.
    buffer_.erase(0, head_end + 4);
    // A client sending this header may hold back its body until the interim response arrives, so
    // waiting for the body first could stall both sides.
    if (textutil::EqualFoldASCII(req.headers.Get("Expect"), "100-continue")) {
      if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    const size_t length = httpclient::testing::ContentLength(req.headers);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    // Bytes beyond length stay in the buffer as the start of the next request.
    req.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return req;
  }

  // Writes all of bytes; false when the client went away or the server stops.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would end the test process. A short write just drops the sent prefix and goes round
      // again.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return Gone(false);
        // The stop is tested before the socket, so a shutdown is not counted as the client going
        // away.
        if ((p[1].revents & (POLLIN | POLLHUP)) != 0) return Gone(false);
        if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return Gone(true);
        continue;
      }
      return Gone(true);
    }
    return true;
  }

  // Waits for the time (negative: for ever), the client closing or the stop.
  Wait WaitFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      int timeout = -1;
      if (d.count() >= 0) {
        // Recomputed on each pass, so early bytes or a signal do not lengthen the wait. The cast
        // drops fractions: with 0.4 ms left the count is 0 and the wait ends slightly early.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::kTimeout;
        timeout = static_cast<int>(left.count());
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = poll(p, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) return Wait::kStop;
      if (n == 0) return Wait::kTimeout;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char tmp[4096];
        // Readable can mean data or a close, and only a read tells them apart: 0 is an orderly
        // close, and an error such as a reset is treated the same way.
        ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
        if (got > 0) {
          buffer_.append(tmp, static_cast<size_t>(got));  // an early next request
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        client_closed_ = true;
        return Wait::kClientClosed;
      }
    }
  }

  bool client_closed() const { return client_closed_; }

 private:
  // Adds at least one byte to the buffer or returns false. A close seen here leaves client_closed_
  // unset, so a client that hangs up between requests does not raise the server's count.
  bool Fill() {
    for (;;) {
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buffer_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0) return false;
    }
  }

  // Returns false in both cases so that Send can note the cause and fail in one statement.
  bool Gone(bool by_client) {
    if (by_client) client_closed_ = true;
    return false;
  }

  int fd_;
  int stop_fd_;
  bool client_closed_ = false;
  std::string buffer_;
};

// ---- Server -------------------------------------------------------------

FakeVendor::FakeVendor() {
  // The pipe and the listening socket must both exist before the accept thread starts, as its loop
  // polls them at once.
  if (pipe(stop_pipe_) != 0) std::abort();
  listen_fd_ = httpclient::testing::ListenLoopback(&port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeVendor::~FakeVendor() {
  close(stop_pipe_[1]);  // every poll on the read end wakes up
  // Joined first so that no connection thread can be added after the list is taken.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out and joined without the lock, because a connection thread still
    // needs mu_ to record a request or a client close. The descriptors are closed last, when
    // nothing polls them any more.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
}

std::string FakeVendor::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeVendor::Push(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(reply));
}

size_t FakeVendor::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return replies_.size();
}

std::vector<RecordedRequest> FakeVendor::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeVendor::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int FakeVendor::ClientClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_closed_;
}

bool FakeVendor::WaitClientClosed(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is cumulative, so this returns true at once if n closes have already happened, and
  // false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return client_closed_ >= n; });
}

bool FakeVendor::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeVendor::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small chunks without Nagle's delay, so that scripted pauses shape the timing the
    // client sees.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeVendor::SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

// Queued replies are used up in order before the responder is asked; with neither, the 418 makes
// an unscripted request stand out.
Reply FakeVendor::Next(const RecordedRequest& req) {
  std::function<Reply(const RecordedRequest&)> responder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!replies_.empty()) {
      Reply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    responder = responder_;
  }
  // Called on a copy and outside the lock, so a responder may itself call Push or Requests without
  // deadlocking on mu_.
  if (responder) return responder(req);
  return Reply::Full(418, "fake vendor: no scripted reply");
}

void FakeVendor::Record(RecordedRequest req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
}

void FakeVendor::NoteClientClosed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++client_closed_;
  }
  cv_.notify_all();
}

namespace {

// The framing argument must be a complete header line with its own CRLF; the CRLF added after it
// is the blank line that ends the head.
std::string Head(const Reply& r, std::string_view framing) {
  std::string out = fmt::format("HTTP/1.1 {} Scripted\r\n", r.status());
  for (const auto& [name, value] : r.headers()) out += name + ": " + value + "\r\n";
  out += framing;
  out += "\r\n";
  return out;
}

// The size is in hexadecimal, so 26 bytes are announced as 1a. Empty data would produce "0" and a
// blank line, which is the end marker of the whole body, so callers must not pass it.
std::string Chunk(std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

void FakeVendor::Serve(int fd) {
  Conn c(fd, stop_pipe_[0]);
  // Plays one reply; false when the connection is to be closed.
  auto play = [&](const Reply& r) -> bool {
    using Kind = Reply::Step::Kind;
    switch (r.mode()) {
      case Reply::Mode::kSilent:
        // The result can be ignored: either outcome ends the connection, and a client close is
        // already noted inside c.
        c.WaitFor(std::chrono::milliseconds(-1));
        return false;
      case Reply::Mode::kDrop:
        return false;
      case Reply::Mode::kFull: {
        std::string body;
        // Only the byte-carrying steps count in this mode; pauses, cuts and hangs are skipped,
        // because the body goes out in one piece.
        for (const auto& s : r.steps()) {
          if (s.kind == Kind::kBytes) body += s.bytes;
          if (s.kind == Kind::kShared && s.shared) body += *s.shared;
        }
        return c.Send(Head(r, fmt::format("Content-Length: {}\r\n", body.size())) + body);
      }
      case Reply::Mode::kStream:
        break;
    }
    if (!c.Send(Head(r, "Transfer-Encoding: chunked\r\n"))) return false;
    for (const auto& s : r.steps()) {
      switch (s.kind) {
        case Kind::kBytes:
          // An empty step is skipped, as its chunk would end the body early.
          if (!s.bytes.empty() && !c.Send(Chunk(s.bytes))) return false;
          break;
        case Kind::kShared:
          if (!s.shared) break;
          // With 10 bytes and a chunk size of 4 this sends 4, 4 and 2, since substr shortens the
          // last piece.
          for (size_t i = 0; i < s.shared->size(); i += s.chunk_bytes) {
            if (!c.Send(Chunk(std::string_view(*s.shared).substr(i, s.chunk_bytes)))) return false;
          }
          break;
        case Kind::kPause:
          // Anything but a full pause means that the client left or the server is stopping, so the
          // rest of the script is dropped.
          if (c.WaitFor(s.pause) != Conn::Wait::kTimeout) return false;
          break;
        case Kind::kCut:
          // Closing without the final zero-size chunk makes the client see a truncated body
          // instead of a normal end.
          return false;
        case Kind::kHang:
          c.WaitFor(std::chrono::milliseconds(-1));
          return false;
      }
    }
    return c.Send("0\r\n\r\n");
  };
  while (auto req = c.ReadRequest()) {
    // Copied because Record takes the request over, while Next still needs it for the responder.
    // Recording comes first, so a test that has received the reply will find its request in the
    // list.
    RecordedRequest seen = *req;
    Record(std::move(*req));
    if (!play(Next(seen))) break;
  }
  // Counted at most once per connection, and before c closes the socket on leaving the function.
  if (c.client_closed()) NoteClientClosed();
}

}  // namespace pelmo::providers::testing
