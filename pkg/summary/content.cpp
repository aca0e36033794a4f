#include "pkg/summary/content.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/platform/env.h"

namespace pelmo::summary {
namespace {

// Chunk size of the scanners: large enough for few system calls, small
// enough that a scan never holds more than a few MiB.
constexpr int64_t kChunk = int64_t{1} << 20;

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

}  // namespace

std::unique_ptr<Content> StringContent(std::string text) {
  return std::make_unique<StringContentImpl>(std::move(text));
}

errs::Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path, platform::FileInfo* info) {
  // A FIFO or a device under the name is refused at once, never waited on.
  platform::UniqueFd fd;
  platform::FileInfo seen;
  if (auto st = platform::RealEnv().OpenRegularFile(path, /*follow_links=*/true, fd, &seen); !st) {
    return errs::Fail(st.error());
  }
  if (info != nullptr) *info = seen;
  return std::unique_ptr<Content>(std::make_unique<FileContent>(fd.release(), seen.size));
}

errs::Status ForEachLine(const kit::Context& ctx, const Content& content, const std::function<bool(const Line&)>& fn) {
  std::string line;  // the kept head of the current line
  int64_t length = 0;
  int64_t number = 1;
  const int64_t size = content.Size();
  for (int64_t off = 0; off < size; off += kChunk) {
    if (auto err = ctx.Err()) return tl::unexpected(*err);
    auto chunk = content.ReadAt(off, kChunk);
    if (!chunk) return tl::unexpected(chunk.error());
    if (chunk->empty()) break;
    std::string_view rest(*chunk);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      const int64_t room = kLineKeep - static_cast<int64_t>(line.size());
      if (room > 0) line.append(piece.substr(0, static_cast<size_t>(std::min<int64_t>(room, piece.size()))));
      length += static_cast<int64_t>(piece.size());
      if (nl == std::string_view::npos) break;
      if (!fn(Line{number, line, length})) return {};
      ++number;
      line.clear();
      length = 0;
      rest.remove_prefix(nl + 1);
    }
  }
  fn(Line{number, line, length});
  return {};
}

errs::Result<int64_t> CountLines(const kit::Context& ctx, const Content& content) {
  const int64_t size = content.Size();
  if (size == 0) return 0;
  int64_t feeds = 0;
  char last = '\0';
  for (int64_t off = 0; off < size; off += kChunk) {
    if (auto err = ctx.Err()) return tl::unexpected(*err);
    auto chunk = content.ReadAt(off, kChunk);
    if (!chunk) return tl::unexpected(chunk.error());
    if (chunk->empty()) break;
    // memchr rather than a byte loop: a multi-gigabyte file is counted at
    // memory speed even in an unoptimised or instrumented build.
    const char* p = chunk->data();
    const char* const end = p + chunk->size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      ++feeds;
      ++p;
    }
    last = chunk->back();
  }
  return feeds + (last == '\n' ? 0 : 1);
}

}  // namespace pelmo::summary
