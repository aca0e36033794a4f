#include "pkg/summary/content.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/textutil/duration.h"

namespace pelmo::summary {
namespace {

// Chunk size of the scanners: large enough for few system calls, small
// enough that a scan never holds more than a few MiB.
constexpr int64_t kChunk = int64_t{1} << 20;

int64_t CountFeeds(const char* p, size_t n) {
  // memchr rather than a byte loop: a large file is counted at memory speed
  // even in an unoptimised or instrumented build.
  int64_t feeds = 0;
  const char* const end = p + n;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
    ++feeds;
    ++p;
  }
  return feeds;
}

class StringContentImpl final : public Content {
 public:
  explicit StringContentImpl(std::string text) : text_(std::move(text)) {}
  int64_t Size() const override { return static_cast<int64_t>(text_.size()); }
  errs::Result<std::string> ReadAt(int64_t offset, int64_t n) const override {
    if (offset < 0 || n <= 0 || offset >= Size()) return std::string();
    return text_.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(n, Size() - offset)));
  }

 private:
  std::string text_;
};

class FileContent final : public Content {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  int64_t Size() const override { return size_; }
  errs::Result<std::string> ReadAt(int64_t offset, int64_t n) const override {
    if (offset < 0 || n <= 0 || offset >= size_) return std::string();
    n = std::min(n, size_ - offset);
    std::string out(static_cast<size_t>(n), '\0');
    int64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + got, static_cast<size_t>(n - got), offset + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errs::Fail(errs::Errorf("read: {}", std::strerror(errno)));
      }
      if (r == 0) break;  // the file shrank since it was opened
      got += r;
    }
    out.resize(static_cast<size_t>(got));
    return out;
  }

 private:
  int fd_;
  int64_t size_;
};

// Reads a file whose size says nothing whole, or refuses it. A summary of
// the first part of a file that never ends (/proc/self/pagemap goes on for
// hundreds of gigabytes) would answer a question about some other file, so
// one that goes on past the limits is refused, not cut.
errs::Result<std::string> ReadUnsized(platform::Env& env, int fd, const std::string& path, const ScanLimits& limits) {
  const auto deadline = env.SteadyNow() + limits.step_time;
  std::string data;
  std::string buf(static_cast<size_t>(kChunk), '\0');
  // Whole chunks, even near the cap: some pseudo-files refuse a read of an
  // odd size (pagemap gives whole 8-byte entries only). A chunk past the
  // cap tells a file that goes on.
  while (static_cast<int64_t>(data.size()) <= limits.unsized_bytes) {
    if (!data.empty() && env.SteadyNow() >= deadline) {
      return errs::Fail(errs::Error::Of(
          platform::kFileTooLarge,
          fmt::format("read {}: its size says 0 bytes and it did not end within {} ({} bytes read)", path,
                      textutil::FormatDuration(limits.step_time), data.size())));
    }
    size_t got = 0;
    if (const int err = env.ReadSome(fd, path, buf.data(), buf.size(), got); err != 0) {
      return errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (got == 0) return data;
    data.append(buf.data(), got);
  }
  return errs::Fail(errs::Error::Of(platform::kFileTooLarge,
                                    fmt::format("read {}: its size says 0 bytes and it goes on past {} bytes", path,
                                                limits.unsized_bytes)));
}

}  // namespace

std::unique_ptr<Content> StringContent(std::string text) {
  return std::make_unique<StringContentImpl>(std::move(text));
}

errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info,
                                                       platform::Env& env, const ScanLimits& limits) {
  // A FIFO or a device under the name is refused at once, never waited on.
  platform::UniqueFd fd;
  platform::FileInfo seen;
  if (auto st = env.OpenRegularFile(path, /*follow_links=*/true, fd, &seen); !st) return errs::Fail(st.error());
  if (info != nullptr) *info = seen;
  if (seen.size == 0) {
    // A pseudo-file says it is empty and is not: only reading tells.
    auto text = ReadUnsized(env, fd.get(), path, limits);
    if (!text) return errs::Fail(text.error());
    return StringContent(std::move(*text));
  }
  return std::unique_ptr<Content>(std::make_unique<FileContent>(fd.release(), seen.size));
}

errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info) {
  return OpenFileContent(path, info, platform::RealEnv());
}

void LineIndex::Add(const Mark& mark) {
  if (mark.line > 0) marks_[mark.offset] = mark;
}

Mark LineIndex::Before(int64_t line) const {
  // Lines only grow with offsets, so the last fitting mark is found from
  // the end; an index holds a few thousand marks at most.
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    const Mark& m = it->second;
    if (m.line < line || (m.line == line && m.line_start)) return m;
  }
  return Mark{};
}

Mark LineIndex::AtOrBefore(int64_t offset) const {
  auto it = marks_.upper_bound(offset);
  if (it == marks_.begin()) return Mark{};
  return std::prev(it)->second;
}

errs::Result<ScanEnd> ForEachLine(const kit::Context& ctx, const Content& content, const ScanRange& range,
                                  int64_t max_bytes, std::chrono::milliseconds max_time, platform::Env& clock,
                                  LineIndex* index, const std::function<bool(const Line&)>& fn) {
  const int64_t size = content.Size();
  const auto deadline = clock.SteadyNow() + max_time;
  const bool numbered = range.from.line > 0;
  int64_t pos = range.from.offset;   // the next byte to read
  int64_t number = range.from.line;  // of the line in progress (0: not known)
  bool after_feed = range.from.line_start;  // the byte before pos ended a line
  // Lines before the range are only counted; once in it, every piece goes
  // to fn.
  bool passing = false;
  int64_t pass_begin = -1;  // where fn's lines begin
  std::string text;         // the kept head of the line in progress
  int64_t length = 0;
  int64_t line_offset = pos;
  ScanEnd end;
  auto begin_passing = [&](int64_t at) {
    passing = true;
    pass_begin = at;
    line_offset = at;
  };
  auto line_of = [&](bool cut) { return Line{number, line_offset, text, length, cut}; };

  for (;;) {
    if (pos >= size) break;
    if (end.read >= max_bytes || (end.read > 0 && clock.SteadyNow() >= deadline)) {
      end.why = end.read >= max_bytes ? ScanEnd::Why::kBytes : ScanEnd::Why::kTime;
      if (passing && line_offset > pass_begin && length <= kLineKeep) {
        // Stop where the line in progress began: the next scan reads it
        // whole, so no match is split at the stop. A longer line is matched
        // on its kept head only, and going back for it could cost the next
        // scan all of its budget: it is handed on cut instead.
        end.at = Mark{line_offset, number, true};
      } else {
        if (passing && length > 0) fn(line_of(/*cut=*/true));
        end.at = Mark{pos, number, after_feed};
      }
      if (index != nullptr) index->Add(end.at);
      return end;
    }
    if (auto err = ctx.Err()) return tl::unexpected(*err);
    if (index != nullptr && numbered) index->Add(Mark{pos, number, after_feed});
    auto chunk = content.ReadAt(pos, std::min(kChunk, max_bytes - end.read));
    if (!chunk) return tl::unexpected(chunk.error());
    if (chunk->empty()) break;  // the file shrank since it was opened
    const char* const base = chunk->data();
    const size_t n = chunk->size();
    size_t i = 0;
    while (i < n) {
      if (!passing) {
        const int64_t here = pos + static_cast<int64_t>(i);
        if (here < range.first_offset) {
          // Count the lines up to the first offset.
          const size_t stop = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), range.first_offset - pos));
          if (numbered) number += CountFeeds(base + i, stop - i);
          i = stop;
          continue;
        }
        if (numbered && number < range.first_line) {
          // Step over whole lines to the first one wanted, memchr at a time.
          const char* p = base + i;
          while (number < range.first_line) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', n - static_cast<size_t>(p - base)));
            if (nl == nullptr) break;
            ++number;
            p = nl + 1;
          }
          i = static_cast<size_t>(p - base);
          if (number < range.first_line) {
            i = n;
            continue;
          }
        }
        if (i == n) break;
        begin_passing(pos + static_cast<int64_t>(i));
      }
      const char* start = base + i;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', n - i));
      const size_t seg = nl != nullptr ? static_cast<size_t>(nl - start) : n - i;
      const int64_t room = kLineKeep - static_cast<int64_t>(text.size());
      if (room > 0) text.append(start, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(seg))));
      length += static_cast<int64_t>(seg);
      if (nl == nullptr) {
        i = n;
        break;
      }
      if (!fn(line_of(false))) {
        end.why = ScanEnd::Why::kCaller;
        end.read += static_cast<int64_t>(n);
        end.at = Mark{pos + static_cast<int64_t>(i + seg), number, false};
        return end;
      }
      if (numbered) ++number;
      text.clear();
      length = 0;
      i += seg + 1;
      line_offset = pos + static_cast<int64_t>(i);
    }
    after_feed = base[n - 1] == '\n';
    pos += static_cast<int64_t>(n);
    end.read += static_cast<int64_t>(n);
  }
  // The end of the content: the line in progress is the last piece, passed
  // even when empty; a range that begins past the end passes nothing.
  if (!passing && pos >= range.first_offset && (!numbered || number >= range.first_line)) begin_passing(pos);
  if (passing) fn(line_of(false));
  end.why = ScanEnd::Why::kEnd;
  end.at = Mark{pos, number, after_feed};
  return end;
}

errs::Result<LineCount> CountLines(const kit::Context& ctx, const Content& content, int64_t max_bytes,
                                   std::chrono::milliseconds max_time, platform::Env& clock, LineIndex* index) {
  ScanRange range;
  range.first_line = std::numeric_limits<int64_t>::max();  // no line is wanted: all are counted
  auto end = ForEachLine(ctx, content, range, max_bytes, max_time, clock, index, [](const Line&) { return true; });
  if (!end) return tl::unexpected(end.error());
  LineCount count;
  count.counted = end->read;
  if (end->stopped()) {
    // More follows: the line in progress is at least one more.
    count.complete = false;
    count.lines = end->at.line;
  } else if (end->at.offset == 0) {
    count.lines = 0;
  } else {
    count.lines = end->at.line - (end->at.line_start ? 1 : 0);
  }
  return count;
}

}  // namespace pelmo::summary
