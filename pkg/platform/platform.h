// The operating-system specifics other packages need, behind one small
// interface so tests can substitute them.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  // Command output bytes to text: valid UTF-8 unchanged; otherwise decoded as
  // GB18030; when that fails or gives nothing, the bytes unchanged.
  virtual std::string DecodeBytes(std::string_view bytes) const = 0;
  // The shell that runs a plain command line.
  virtual std::string DefaultShell() const = 0;
  // HOME when non-empty, else the account's home directory, else ".".
  virtual std::string HomeDir() const = 0;
  virtual std::string Name() const = 0;
};

// The process-wide platform (the POSIX implementation).
const Platform& Current();

}  // namespace pelmo::platform
