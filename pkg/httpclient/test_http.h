// What the loopback test servers (this package's TestServer, the providers'
// FakeVendor) share: a listening socket on a free port and the parse of a
// request head. For test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpclient/headers.h"

namespace pelmo::httpclient::testing {

// A close-on-exec TCP socket listening on 127.0.0.1 at a port the kernel
// picks, given in *port. Aborts when it cannot be made: a test server that
// cannot listen has nothing useful to go on with.
inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

struct RequestHead {
  std::string method;
  std::string target;
  Headers headers;
};

// head is the request line and the header lines, without the blank line
// that ends them. nullopt when the request line lacks its two spaces. A
// header value loses its leading spaces and tabs; lines without a colon are
// skipped.
inline std::optional<RequestHead> ParseRequestHead(std::string_view head) {
  RequestHead out;
  const size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    const std::string_view line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      out.headers.Add(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  return out;
}

// The Content-Length of a request head; 0 when it has none.
inline size_t ContentLength(const Headers& headers) {
  return headers.Has("Content-Length") ? std::strtoull(headers.Get("Content-Length").c_str(), nullptr, 10) : 0;
}

}  // namespace pelmo::httpclient::testing
