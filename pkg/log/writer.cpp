/*
 * Sends console text to a descriptor, a stdio stream or a callback, picked by the factory that
 * built the Writer and switched on at each write. Copies of a callback Writer share one sink
 * object. MemoryBuffer builds on that path: its writer appends under the same mutex that Text
 * locks to copy the text out.
 */
#include "pkg/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/platform/fd.h"
#include "pkg/platform/terminal_line.h"

namespace pelmo::log {

Writer Writer::Fd(int fd) {
  Writer w;
  w.kind_ = Kind::kFd;
  w.fd_ = fd;
  return w;
}

Writer Writer::File(std::FILE* file) {
  Writer w;
  // A null stream yields the empty Writer, so the kFile branches can use file_ unchecked.
  if (file == nullptr) return w;
  w.kind_ = Kind::kFile;
  w.file_ = file;
  return w;
}

Writer Writer::Func(Sink sink) {
  Writer w;
  if (!sink) return w;
  w.kind_ = Kind::kFunc;
  w.sink_ = std::make_shared<const Sink>(std::move(sink));
  return w;
}

Writer Writer::Stderr() { return Fd(STDERR_FILENO); }

void Writer::Write(std::string_view data) const {
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kFd:
      // A record starts a line of its own, also after an answer streamed to
      // the same terminal or pipe through standard output.
      platform::SharedWrite(fd_, data, [&] { platform::WriteAll(fd_, data); });
      return;
    case Kind::kFile: {
      // Pushes out text already buffered in the stream, so it lands ahead of this record.
      std::fflush(file_);
      platform::SharedWrite(::fileno(file_), data, [&] {
        std::fwrite(data.data(), 1, data.size(), file_);
        std::fflush(file_);
      });
      return;
    }
    case Kind::kFunc:
      (*sink_)(data);
      return;
  }
}

bool Writer::TakesColor() const {
  switch (kind_) {
    case Kind::kFd:
      return platform::ColorOn(fd_, /*no_color_flag=*/false);
    case Kind::kFile:
      return platform::ColorOn(::fileno(file_), /*no_color_flag=*/false);
    default:
      return false;
  }
}

struct MemoryBuffer::State {
  mutable std::mutex mu;
  std::string text;
};

MemoryBuffer::MemoryBuffer() : state_(std::make_shared<State>()) {}

Writer MemoryBuffer::writer() const {
  // Captures the shared state, not this, so the writer may outlive the MemoryBuffer.
  return Writer::Func([state = state_](std::string_view data) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->text.append(data);
  });
}

std::string MemoryBuffer::Text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

}  // namespace pelmo::log
