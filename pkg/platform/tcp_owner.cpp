#include "pkg/platform/tcp_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "pkg/platform/fd.h"

namespace pelmo::platform {

namespace {

using Address = TcpSocketRow::Address;

bool ParseHex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

Address MappedV4(const void* four_bytes) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, four_bytes, 4);
  return a;
}

// "0100007F:8B51": the address as the kernel holds it in memory, printed one
// 32-bit word at a time in this machine's byte order, then the port.
bool ParseEndpoint(std::string_view s, bool v6, Address& addr, uint16_t& port) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  uint64_t p;
  if (!ParseHex(s.substr(colon + 1), p) || p > 0xffff) return false;
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint64_t word;
    if (!ParseHex(hex.substr(8 * w, 8), word)) return false;
    const uint32_t word32 = static_cast<uint32_t>(word);
    std::memcpy(bytes + 4 * w, &word32, 4);
  }
  if (v6) {
    std::memcpy(addr.data(), bytes, 16);
  } else {
    addr = MappedV4(bytes);
  }
  port = static_cast<uint16_t>(p);
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

errs::Result<std::string> ReadProcFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(errno)));
  std::string text;
  if (int err = ReadAll(fd.get(), text); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(err)));
  }
  return text;
}

bool SockAddress(const sockaddr_storage& ss, Address& addr, uint16_t& port) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    addr = MappedV4(&in.sin_addr.s_addr);
    port = ntohs(in.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(addr.data(), in6.sin6_addr.s6_addr, 16);
    port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

}  // namespace

std::vector<TcpSocketRow> ParseTcpTable(std::string_view text, bool v6) {
  std::vector<TcpSocketRow> rows;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto f = Fields(line);
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;  // the header, or damage
    TcpSocketRow r;
    uint64_t state, uid, inode;
    if (!ParseEndpoint(f[1], v6, r.local, r.local_port) || !ParseEndpoint(f[2], v6, r.remote, r.remote_port) ||
        !ParseHex(f[3], state) || !ParseDecimal(f[7], uid) || !ParseDecimal(f[9], inode)) {
      continue;
    }
    r.state = static_cast<int>(state);
    r.uid = static_cast<uid_t>(uid);
    r.inode = inode;
    rows.push_back(r);
  }
  return rows;
}

errs::Result<std::vector<TcpSocketRow>> ReadTcpTables() {
  auto v4 = ReadProcFile("/proc/net/tcp");
  if (!v4) return errs::Fail(v4.error());
  std::vector<TcpSocketRow> rows = ParseTcpTable(*v4, false);
  if (auto v6 = ReadProcFile("/proc/net/tcp6")) {
    auto more = ParseTcpTable(*v6, true);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

errs::Result<TcpSocketRow> LocalPeerSocket(int fd) {
  sockaddr_storage mine{}, peer{};
  socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return errs::Fail(errs::Errorf("peer socket: {}", std::strerror(errno)));
  }
  Address my_addr, peer_addr;
  uint16_t my_port, peer_port;
  if (!SockAddress(mine, my_addr, my_port) || !SockAddress(peer, peer_addr, peer_port)) {
    return errs::Fail("peer socket: not a TCP/IP socket");
  }
  auto rows = ReadTcpTables();
  if (!rows) return errs::Fail(errs::Error::Wrap("peer socket", rows.error()));
  // Our own row has the same two ends the other way round; the far end is
  // the row that sees us as its remote.
  for (const auto& r : *rows) {
    if (r.local == peer_addr && r.local_port == peer_port && r.remote == my_addr && r.remote_port == my_port) {
      return r;
    }
  }
  return errs::Fail("peer socket not found");
}

std::vector<TcpSocketRow> ListenersOn(const std::vector<TcpSocketRow>& rows, uint16_t port) {
  std::vector<TcpSocketRow> out;
  for (const auto& r : rows) {
    if (r.state == kTcpListen && r.local_port == port) out.push_back(r);
  }
  return out;
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
  if (pid <= 0 || inode == 0) return false;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string want = fmt::format("socket:[{}]", inode);
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    found = n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), target, static_cast<size_t>(n)) == 0;
  }
  ::closedir(d);
  return found;
}

}  // namespace pelmo::platform
