// Where console lines go: a file descriptor, a stdio stream or a function
// (the REPL's own log view, a test's memory buffer). A Writer is a cheap
// copyable handle; it never owns or closes what it writes to.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelmo::log {

class Writer {
 public:
  using Sink = std::function<void(std::string_view)>;

  // No writer (the logger then uses standard error).
  Writer() = default;
  static Writer Fd(int fd);
  static Writer File(std::FILE* file);  // flushed after every write
  static Writer Func(Sink sink);
  static Writer Stderr();

  bool empty() const { return kind_ == Kind::kNone; }
  // Writes all of data; errors (a full disk, a closed pipe) are ignored.
  // Safe for concurrent use as far as the target is.
  void Write(std::string_view data) const;
  // Whether coloured level tags may go here: only to a descriptor or stream
  // that takes colour (platform::ColorOn: a terminal, NO_COLOR not set); a
  // function sink never does.
  bool TakesColor() const;

 private:
  enum class Kind { kNone, kFd, kFile, kFunc };
  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  std::shared_ptr<const Sink> sink_;
};

// A thread-safe in-memory text that console lines can be written into.
class MemoryBuffer {
 public:
  MemoryBuffer();
  // A writer appending to this buffer; it keeps the buffer alive.
  Writer writer() const;
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelmo::log
