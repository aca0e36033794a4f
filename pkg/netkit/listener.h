// Bound TCP listening sockets, made before a server exists so that callers
// can learn the port first (pid files) or pick a free one by trying.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::netkit {

class Listener {
 public:
  // An empty listener (valid() is false).
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on "host:port". The host is an IP literal
  // ("127.0.0.1", "[::1]") or "localhost" (taken as 127.0.0.1); port 0 lets
  // the system pick a free port. Addresses off the loopback interface
  // (an empty host included, which means every interface) are refused unless
  // allow_non_loopback is set.
  // Errors read "listen tcp <address>: <reason>".
  static errs::Result<Listener> Bind(std::string_view address, bool allow_non_loopback = false);

  bool valid() const { return fd_ >= 0; }
  // The bound port (the chosen one when 0 was asked for).
  int port() const { return port_; }
  // The bound address as "127.0.0.1:6060" or "[::1]:6060".
  std::string address() const;
  bool ipv6() const { return ipv6_; }

  // Hands the socket descriptor over to the caller; the listener is empty afterwards.
  int Release();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::string host_;
};

// Tries host:base_port, host:base_port+1, ... (count ports at most, never
// beyond 65535) and returns the first that binds. Fails with the last bind
// error when none does.
errs::Result<Listener> ListenFirstFree(std::string_view host, int base_port, int count);

}  // namespace pelmo::netkit
