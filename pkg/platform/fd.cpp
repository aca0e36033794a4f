/*
 * Loops over raw read and write calls until the whole transfer is done, handing failures back as
 * errno values that ErrnoText can word.
 */
#include "pkg/platform/fd.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pelmo::platform {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 4 of 10 bytes went out, the next pass offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The unsigned char cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace pelmo::platform
