/*
 * Implements the Platform interface for POSIX systems as one object without state, which Current
 * hands out by const reference.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pkg/platform/encoding.h"
#include "pkg/platform/platform.h"

namespace pelmo::platform {
namespace {

class PosixPlatform final : public Platform {
 public:
  std::string DecodeBytes(std::string_view bytes) const override { return DecodeOutput(bytes); }

  // The system's command interpreter, the one system(3) runs.
  std::string DefaultShell() const override { return "/bin/sh"; }

  std::string HomeDir() const override {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf gives -1 when it has no suggestion, and the buffer then starts at 16384. On ERANGE
    // it grows fourfold, to 65536, 262144 and 1048576; at that last size another ERANGE ends in
    // ".".
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
      passwd pw{};
      passwd* result = nullptr;
      int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
      // Entries with long member lists can outgrow the suggested size.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 4);
        continue;
      }
      if (rc == 0 && result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
        // The returned string copies pw_dir, which points into buf and would dangle once buf is
        // gone.
        return result->pw_dir;
      }
      return ".";
    }
  }

  std::string Name() const override { return "linux"; }
};

}  // namespace

const Platform& Current() {
  static const PosixPlatform platform;
  return platform;
}

}  // namespace pelmo::platform
