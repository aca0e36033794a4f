// The text a summary is made of, read in bounded pieces. A file of several
// gigabytes is never loaded whole: the summarizer reads samples, line ranges
// and byte ranges of it through ReadAt and scans it chunk by chunk, each
// scan bounded in bytes and in time, so that a step costs about what it
// returns whatever the file's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::platform {
struct FileInfo;
class Env;
}  // namespace pelmo::platform

namespace pelmo::summary {

// Random-access, read-only content. Implementations are safe for concurrent
// use (reads carry their own offset).
class Content {
 public:
  virtual ~Content() = default;
  // Length in bytes, fixed for the object's life.
  virtual int64_t Size() const = 0;
  // Up to n bytes from offset (fewer at the end; empty at or past the end).
  virtual errs::Result<std::string> ReadAt(int64_t offset, int64_t n) const = 0;
};

// Content over a text held in memory (copied).
std::unique_ptr<Content> StringContent(std::string text);

// How much of a file the summarizer reads for one step (the line count of
// its first message, one read of lines, one search), so that a step costs
// about what it returns: a sparse file of gigabytes, or one on a slow disk,
// is read no further than this in one step. Within these a scan gives the
// same answer as an unbounded one; beyond them it says where it stopped.
struct ScanLimits {
  // The line count of the first message: a file longer than this gets a
  // lower bound ("at least N lines"), counted in its first count_bytes.
  int64_t count_bytes = int64_t{64} << 20;
  // One read_lines or grep reads at most this many bytes from where it
  // starts (it starts near its target when an earlier step passed by).
  int64_t step_bytes = int64_t{256} << 20;
  // Wall time of one scan. A loop runs up to eleven of them (the count and
  // ten steps), so the whole call stays under a minute of reading even on
  // a disk that gives a few MiB a second.
  std::chrono::milliseconds step_time = std::chrono::seconds(5);
  // A file whose size says 0 (a pseudo-file of /proc or /sys: only reading
  // it tells its length) is read whole into memory up to this many bytes,
  // within step_time, and refused when it goes on past either.
  int64_t unsized_bytes = int64_t{16} << 20;
};

// Content over a regular file, read with pread; the length is taken when the
// file is opened, and info (when given) gets what was opened. Links are
// followed as Env::OpenRegularFile follows them. A file whose size says 0 is
// read at once through env (whose clock bounds the read) as limits say; one
// that goes on past them fails with platform::kFileTooLarge. Errors: "open
// ...", "not a regular file", read failures.
errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info,
                                                       platform::Env& env, const ScanLimits& limits = {});
// The same through the real Env.
errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info = nullptr);

// How many bytes of one line the scanners keep. A longer line (a data file
// of zeros has one line of gigabytes) is seen through its first kLineKeep
// bytes; its full length is still counted.
inline constexpr int64_t kLineKeep = int64_t{1} << 20;

// A place in a content: a byte offset and the 1-based number of the line it
// lies in (0 when not known), and whether the line begins there.
struct Mark {
  int64_t offset = 0;
  int64_t line = 1;
  bool line_start = true;
};

// Marks that scans of one content leave behind (at each chunk they read, and
// where they stopped), so that a later scan starts near where it is going,
// with its line numbers known, instead of at byte 0. Grows by at most one
// mark per chunk read. Not safe for concurrent use.
class LineIndex {
 public:
  // Marks with an unknown line are not kept.
  void Add(const Mark& mark);
  // The last mark from which a scan sees line `line` whole: one in an
  // earlier line, or at that line's start. {0, 1, true} at least.
  Mark Before(int64_t line) const;
  // The last mark at or before offset; {0, 1, true} at least.
  Mark AtOrBefore(int64_t offset) const;

 private:
  std::map<int64_t, Mark> marks_;  // by offset
};

// One line of a scan: its number (0 when not known), the offset of its
// first byte seen, the kept head of its text (without the line feed) and
// the text's length in bytes. A cut line goes on past where the scan
// stopped: its length is what was read of it.
struct Line {
  int64_t number = 0;
  int64_t offset = 0;
  std::string_view text;
  int64_t length = 0;
  bool cut = false;
};

// What one scan covers: it starts reading at `from` (a mark of the index, or
// a place whose line is not known) and hands fn the lines numbered
// first_line or more that end at or after first_offset, the first of them
// starting at first_offset when that falls inside it. What lies before is
// only counted.
struct ScanRange {
  Mark from;
  int64_t first_line = 1;
  int64_t first_offset = 0;
};

struct ScanEnd {
  enum class Why { kEnd, kCaller, kBytes, kTime };
  Why why = Why::kEnd;  // the content ended, fn answered false, or a limit
  // kEnd: the end of the content, in the last line (its number is the
  // number of pieces); kBytes and kTime: where the next scan goes on. A
  // scan stops at the start of the line in progress, which it passes to no
  // one, unless that line began where fn's lines began or more than
  // kLineKeep bytes of it were read: then it stops inside it, after handing
  // fn its head as a cut line.
  Mark at;
  int64_t read = 0;  // bytes read
  bool stopped() const { return why == Why::kBytes || why == Why::kTime; }
};

// Calls fn for each piece of the content split at every line feed (Go's
// strings.Split: a content ending in a line feed has an empty last piece;
// empty content is one empty piece) within range, until fn answers false,
// the content ends, or max_bytes have been read (at least one chunk) or
// max_time has passed by clock's steady time. Leaves its marks in index
// (may be null). Stops with the context's error when it ends.
errs::Result<ScanEnd> ForEachLine(const kit::Context& ctx, const Content& content, const ScanRange& range,
                                  int64_t max_bytes, std::chrono::milliseconds max_time, platform::Env& clock,
                                  LineIndex* index, const std::function<bool(const Line&)>& fn);

// The content's line count: 0 for empty content, else the number of line
// feeds plus one when the last byte is not a line feed. A count that stops
// at a limit (complete false) is a lower bound, made in the first `counted`
// bytes.
struct LineCount {
  int64_t lines = 0;
  bool complete = true;
  int64_t counted = 0;
};
errs::Result<LineCount> CountLines(const kit::Context& ctx, const Content& content, int64_t max_bytes,
                                   std::chrono::milliseconds max_time, platform::Env& clock,
                                   LineIndex* index = nullptr);

}  // namespace pelmo::summary
