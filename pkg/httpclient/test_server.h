// A loopback HTTP/1.1 server for the client's tests, on plain POSIX sockets so
// that a test controls every byte and every pause: each accepted connection
// runs the test's handler on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/httpclient/headers.h"
#include "pkg/httpclient/test_http.h"

namespace pelmo::httpclient::testing {

struct TestRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

class TestServer;

class TestConn {
 public:
  TestConn(int fd, int stop_fd, TestServer* server) : fd_(fd), stop_fd_(stop_fd), server_(server) {}
  ~TestConn() {
    if (fd_ >= 0) close(fd_);
  }
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  // One request with its Content-Length body; nullopt once the peer closed
  // or the server stops.
  std::optional<TestRequest> ReadRequest();

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sleeps, or returns early (false) when the server stops.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd p{stop_fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  // Blocks until the peer closes (true) or the server stops (false).
  bool WaitPeerClose() {
    for (;;) {
      char tmp[4096];
      auto n = Recv(tmp, sizeof tmp);
      if (n == 0) return true;
      if (n < 0) return errno_ != 0;  // a reset also counts as closing
    }
  }

  // Closes with a TCP reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  // >0 bytes, 0 at the peer's close, -1 on stop (errno_ 0) or error.
  ssize_t Recv(char* buf, size_t size) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    errno_ = 0;
    if (poll(p, 2, -1) < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) return -1;
    ssize_t n = recv(fd_, buf, size, 0);
    if (n < 0) errno_ = errno;
    return n;
  }

  int fd_;
  int stop_fd_;
  int errno_ = 0;
  TestServer* server_;
  std::string buffer_;
};

class TestServer {
 public:
  using Handler = std::function<void(TestConn&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    if (pipe(stop_pipe_) != 0) std::abort();
    listen_fd_ = ListenLoopback(&port_);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    close(stop_pipe_[1]);  // every poll on the read end wakes up
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
  }

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int accepted() const { return accepted_.load(); }

  std::vector<TestRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void Record(const TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) return;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, fd] {
        TestConn conn(fd, stop_pipe_[0], this);
        handler_(conn);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<TestRequest> requests_;
};

inline std::optional<TestRequest> TestConn::ReadRequest() {
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    char tmp[4096];
    auto n = Recv(tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buffer_.append(tmp, static_cast<size_t>(n));
  }
  auto head = ParseRequestHead(std::string_view(buffer_.data(), head_end));
  if (!head) return std::nullopt;
  TestRequest req{std::move(head->method), std::move(head->target), std::move(head->headers), {}};
  buffer_.erase(0, head_end + 4);
  const size_t length = ContentLength(req.headers);
  while (buffer_.size() < length) {
    char tmp[65536];
    auto n = Recv(tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buffer_.append(tmp, static_cast<size_t>(n));
  }
  req.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  server_->Record(req);
  return req;
}

// A complete response with a Content-Length.
inline std::string Response(int status, std::vector<Headers::Field> headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

// The head of a chunked response; the body follows as Chunk()s and LastChunk().
inline std::string ChunkedHead(int status, std::vector<Headers::Field> headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Transfer-Encoding: chunked\r\n\r\n";
  return out;
}
inline std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
inline std::string LastChunk() { return "0\r\n\r\n"; }

// A port on which nothing listens (bound once, then released).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pelmo::httpclient::testing
