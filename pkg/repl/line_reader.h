// The plain REPL's input task: reads lines from a descriptor on a thread of
// its own and hands each over to the loop, one at a time.
#pragma once

#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"

namespace pelmo::repl {

// One input line. A line longer than the limit is not delivered: the reader
// hands over too_long (with an empty text) and skips to the next line break.
struct InputLine {
  std::string text;
  bool too_long = false;
};

// Splits at "\n", dropping one "\r" before it; a last line without a line
// break is delivered too. Each line goes over `lines` (blocking until the
// loop takes it); at end of input or a read error `eof` is closed.
//
// Stop (and the destructor) wakes the thread from its read and joins it, so
// the reader never outlives its owner. Not copyable.
class LineReader {
 public:
  // starter: how the reader's thread is started (empty: the real way).
  LineReader(int fd, size_t max_line, std::shared_ptr<kit::Channel<InputLine>> lines,
             std::shared_ptr<kit::Channel<int>> eof, kit::ThreadStarter starter = {});
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Starts the reading thread (once); its error when the thread cannot
  // start, and then nothing is read and `eof` stays open.
  errs::Status Start();
  void Stop();

 private:
  void Loop(const kit::Context& ctx);
  bool Deliver(const kit::Context& ctx, InputLine line);

  int fd_;
  size_t max_line_;
  std::shared_ptr<kit::Channel<InputLine>> lines_;
  std::shared_ptr<kit::Channel<int>> eof_;
  int wake_[2] = {-1, -1};
  bool started_ = false;
  kit::TaskGroup reader_;  // its context ends at Stop
};

}  // namespace pelmo::repl
