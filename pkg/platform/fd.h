// An owned file descriptor, closed when the owner goes away.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace pelmo::platform {

// Move-only owner of one descriptor; -1 means none. Not safe for concurrent
// use (it is a plain value; guard it like one).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of data to fd, again after a signal interrupts the call and
// after a short write. Returns 0, or the errno of the write that failed (what
// was written before it stays written). A descriptor in non-blocking mode
// fails with EAGAIN when it fills up.
int WriteAll(int fd, std::string_view data);

// Appends what fd gives until its end to out, again after a signal
// interrupts a read. Returns 0, or the errno of the read that failed (what
// was read before it stays in out).
int ReadAll(int fd, std::string& out);

// strerror(err) starting in lower case ("no such file or directory"), so it
// reads like the rest of a message it ends.
std::string ErrnoText(int err);

}  // namespace pelmo::platform
