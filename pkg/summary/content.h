// The text a summary is made of, read in bounded pieces. A file of several
// gigabytes is never loaded whole: the summarizer reads samples, line ranges
// and byte ranges of it through ReadAt and scans it chunk by chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::platform {
struct FileInfo;
}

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

// Content over a regular file, read with pread; the length is taken when the
// file is opened, and info (when given) gets what was opened. Links are
// followed as Env::OpenRegularFile follows them. Errors: "open ...", "not a
// regular file", read failures.
errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info = nullptr);

// How many bytes of one line the scanners keep. A longer line (a data file
// of zeros has one line of gigabytes) is seen through its first kLineKeep
// bytes; its full length is still counted.
inline constexpr int64_t kLineKeep = int64_t{1} << 20;

// One line of a scan: 1-based number, the kept head of its text (without
// the line feed) and the text's full length in bytes.
struct Line {
  int64_t number = 0;
  std::string_view text;
  int64_t length = 0;
};

// Calls fn for each piece of the content split at every line feed (Go's
// strings.Split: a content ending in a line feed has an empty last piece;
// empty content is one empty piece) until fn answers false. Reads in bounded
// chunks and stops with the context's error when it ends.
errs::Status ForEachLine(const kit::Context& ctx, const Content& content, const std::function<bool(const Line&)>& fn);

// 0 for empty content, else the number of line feeds plus one when the last
// byte is not a line feed. Scans in bounded chunks.
errs::Result<int64_t> CountLines(const kit::Context& ctx, const Content& content);

}  // namespace pelmo::summary
