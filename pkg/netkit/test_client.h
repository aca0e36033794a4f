// Test helpers: a raw TCP client that speaks whatever bytes a test gives it,
// so tests see exactly what goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pelmo::netkit::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // True once the peer closed (or reset) the connection.
  bool peer_closed() const { return peer_closed_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until stop(received) holds, the peer closes or the limit passes.
  std::string ReadWhile(const std::function<bool(const std::string&)>& stop,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop(received_) && !peer_closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        peer_closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return ReadWhile([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
  }
  std::string ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return ReadWhile([](const std::string&) { return false; }, limit);
  }
  // Everything received so far; Take also forgets it.
  const std::string& received() const { return received_; }
  std::string Take() { return std::exchange(received_, std::string()); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

// The status code of the first response in a raw answer; 0 when none.
inline int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

// The body of a raw answer: the bytes after the header, chunks decoded when
// the answer is chunked.
inline std::string BodyOf(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  const std::string head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return rest;
  std::string body;
  size_t pos = 0;
  for (;;) {
    const size_t line_end = rest.find("\r\n", pos);
    if (line_end == std::string::npos) return body;
    const size_t size = std::strtoul(rest.substr(pos, line_end - pos).c_str(), nullptr, 16);
    if (size == 0) return body;
    body += rest.substr(line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
}

}  // namespace pelmo::netkit::testing
