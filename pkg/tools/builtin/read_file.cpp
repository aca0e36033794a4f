#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/links.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/builtin/scan.h"
#include "pkg/tools/builtin/model_view.h"

namespace pelmo::tools::builtin {
namespace {

constexpr size_t kChunk = 1 << 20;
// NUL bytes are shown as the symbol for NUL: a raw NUL would cut the text
// short in many a consumer of the result.
constexpr std::string_view kNulSymbol = "\xE2\x90\x80";  // U+2400

// One page of a file, gathered in a single streaming pass: lines before the
// window are only counted, the window is kept up to the byte cap, and the
// rest may be counted for the total. Memory stays at one chunk plus one page.
// The caller decides how far to read (ReadFileLimits): once PageDone, every
// further byte only counts, and Stop ends the page where the reading ended.
// The lines shown are shown as view has the model see them.
class PageReader {
 public:
  PageReader(int64_t first, int64_t last, const ModelView& view)
      : first_(first), last_(last), view_(view), keep_(kReadFileMaxBytes + 4 + view.reach()) {}

  // Feeds the next chunk of the file.
  void Feed(const char* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
      if (line_ < first_ || done_) {
        // Outside the window: count whole stretches at once.
        if (line_ < first_) {
          const int64_t need = first_ - line_;  // newlines until the window starts
          const char* q = p + pos;
          size_t rest = n - pos;
          size_t nls = CountNewlines(q, rest);
          if (static_cast<int64_t>(nls) < need) {
            line_ += static_cast<int64_t>(nls);
            return;
          }
          // The window starts inside this chunk: step to it.
          for (int64_t k = 0; k < need; ++k) {
            const char* nl = static_cast<const char*>(std::memchr(q, '\n', rest));
            size_t adv = static_cast<size_t>(nl - q) + 1;
            q += adv;
            rest -= adv;
          }
          line_ += need;
          pos = static_cast<size_t>(q - p);
          continue;
        }
        line_ += static_cast<int64_t>(CountNewlines(p + pos, n - pos));
        return;
      }
      const char* start = p + pos;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', n - pos));
      const size_t seg = nl ? static_cast<size_t>(nl - start) : n - pos;
      Take(start, seg);
      if (nl == nullptr) return;
      EndLine(true);
      ++line_;
      pos += seg + 1;
    }
  }

  // The file ended: the line in progress is the last one.
  void Finish() {
    if (line_ >= first_ && !done_) EndLine(false);
  }

  // Whether the lines shown are settled: the window is complete, or the
  // line in progress can no longer fit the page (what more of it would be
  // read only tells its length).
  bool PageDone() const { return done_ || (line_ >= first_ && used_ + pending_len_ > kReadFileMaxBytes); }
  // Still looking for the window's first line.
  bool BeforeWindow() const { return line_ < first_; }

  // The reading ended before the file did, with PageDone: the line in
  // progress goes on past what was read, so its length is not known.
  void Stop() {
    if (done_ || line_ < first_) return;
    if (shown_last_ < first_) {
      ShowHead(/*length_known=*/false);
    } else {
      capped_ = true;
    }
    done_ = true;
  }

  int64_t total_lines() const { return line_; }
  int64_t shown_last() const { return shown_last_; }
  bool capped() const { return capped_; }
  bool line_cut() const { return line_cut_; }
  bool invalid_utf8() const { return invalid_utf8_; }
  bool has_nul() const { return has_nul_; }
  const std::string& body() const { return body_; }

 private:
  void Take(const char* p, size_t n) {
    pending_len_ += n;
    // Keep no more of a line than could ever be shown, and enough past
    // that to see whole a secret value its head would cut.
    const size_t room = keep_ > pending_.size() ? keep_ - pending_.size() : 0;
    pending_.append(p, n < room ? n : room);
  }

  void EndLine(bool has_newline) {
    const size_t cost = pending_len_ + (has_newline ? 1 : 0);
    if (used_ + cost <= kReadFileMaxBytes) {
      Append(pending_);
      used_ += cost;
      shown_last_ = line_;
    } else if (shown_last_ < first_) {
      ShowHead(/*length_known=*/true);
    } else {
      capped_ = true;
      done_ = true;
    }
    pending_.clear();
    pending_len_ = 0;
    if (line_ >= last_) done_ = true;
  }

  // A single line larger than a page: its head is shown, and how much of
  // it was left out (at least that much when the rest was not read).
  void ShowHead(bool length_known) {
    // Cut before a secret value rather than through it: its head would not
    // be masked.
    const size_t cut = view_.CutBefore(pending_, std::min(kReadFileMaxBytes, pending_.size()));
    std::string kept = textutil::ToValidUTF8(std::string_view(pending_).substr(0, cut), "");
    const size_t dropped = pending_len_ - kept.size();
    kept += fmt::format("\n... [truncated {}{} bytes]", dropped, length_known ? "" : "+");
    Append(kept);
    used_ = kReadFileMaxBytes;
    shown_last_ = line_;
    line_cut_ = true;
    if (line_ < last_) {
      capped_ = true;
      done_ = true;
    }
  }

  void Append(const std::string& line) {
    fmt::format_to(std::back_inserter(body_), "{:5d}\t", line_);
    const std::optional<std::string> masked = view_.Masked(line);
    const std::string& text = masked ? *masked : line;
    std::string shown;
    if (textutil::ValidUTF8(text)) {
      shown = text;
    } else {
      invalid_utf8_ = true;
      shown = textutil::ToValidUTF8(text, "\xEF\xBF\xBD");
    }
    for (char c : shown) {
      if (c == '\0') {
        has_nul_ = true;
        body_ += kNulSymbol;
      } else {
        body_.push_back(c);
      }
    }
    body_ += '\n';
  }

  const int64_t first_;
  const int64_t last_;
  const ModelView& view_;
  const size_t keep_;  // bytes of a line kept at most
  int64_t line_ = 1;        // the line being read
  int64_t shown_last_ = 0;  // the last line written to body_
  size_t used_ = 0;         // file bytes shown so far
  bool done_ = false;       // the window is complete (or capped)
  bool capped_ = false;     // stopped early because of the byte cap
  bool line_cut_ = false;
  bool invalid_utf8_ = false;
  bool has_nul_ = false;
  std::string pending_;
  size_t pending_len_ = 0;
  std::string body_;
};

int64_t SaturatingLast(int64_t first, int64_t limit) {
  if (limit < 1) return std::numeric_limits<int64_t>::max();
  if (first > std::numeric_limits<int64_t>::max() - limit) return std::numeric_limits<int64_t>::max();
  return first + limit - 1;
}

}  // namespace

std::string ReadFileTool::Description() const { return ToolDescription("read_file"); }
std::string ReadFileTool::InputSchema() const { return ToolInputSchema("read_file"); }

errs::Result<Result> ReadFileTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  ArgDecoder args(input);
  args.Field("path", &path).Field("offset", &offset).Field("limit", &limit);
  if (!args.ok()) return args.InvalidArgs();

  auto resolved = ResolvePath(env.cwd, path);
  if (!resolved) return ErrorResult(resolved.error().Text());
  const std::string& abs = *resolved;

  // Links are followed only where the kernel would follow them for the
  // user, and a FIFO or device under the name never hangs the open.
  platform::UniqueFd fd;
  platform::FileInfo info;
  if (auto opened = env_.OpenRegularFile(abs, /*follow_links=*/true, fd, &info); !opened) {
    if (errs::Is(opened.error(), platform::kNotRegularFile)) {
      if (info.type == platform::FileInfo::Type::kDirectory) return ErrorResult(fmt::format("{} is a directory", abs));
      return ErrorResult(fmt::format("{} is not a regular file (a device, pipe or socket); read_file reads files", abs));
    }
    struct stat missing {};
    if (!errs::Is(opened.error(), platform::kForeignLink) && ::stat(abs.c_str(), &missing) != 0) {
      return ErrorResult("stat: " + PathErrorText("stat", abs, errno));
    }
    return ErrorResult("read: " + opened.error().Text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrorResult("stat: " + PathErrorText("stat", abs, errno));

  const int64_t first = offset < 1 ? 1 : offset;
  const int64_t last = SaturatingLast(first, limit);
  const ModelView view(env);
  PageReader page(first, last, view);
  int64_t size = 0;     // bytes read
  bool at_end = false;  // the whole file was read: the totals are known
  if (const SecretKind secret = view.KindOf(st.st_dev, st.st_ino); secret != SecretKind::kNone) {
    // pelmo's own secrets are shown masked, as config_read shows them.
    auto masked = view.ReadSecretFile(fd.get(), abs, secret);
    if (!masked) return ErrorResult("read: " + masked.error().Text());
    size = static_cast<int64_t>(masked->size());
    page.Feed(masked->data(), masked->size());
    at_end = true;
  } else {
    // A read costs what it shows: the page is read, and the rest of the
    // file only when counting it is cheap. A sparse file of a terabyte, or
    // a pseudo-file that says it is empty and never ends (/proc/self/pagemap),
    // is read no further than its page, its reach and its count allow.
    const auto deadline = env_.SteadyNow() + limits_.max_time;
    const int64_t stat_size = static_cast<int64_t>(st.st_size);
    int64_t count_until = -1;  // where counting stops; decided once the page is done
    std::vector<char> buf(kChunk);
    for (;;) {
      if (ctx.Done()) return ErrorResult("read: " + ctx.Err()->Text());
      int64_t want = static_cast<int64_t>(kChunk);
      if (page.BeforeWindow()) {
        if (size >= limits_.reach_bytes || env_.SteadyNow() >= deadline) {
          return TextResult(fmt::format(
              "[read_file path={} lines=0/more offset={} out-of-reach — line {} is not within the first {} bytes, "
              "where read_file stops looking]",
              path, first, first, size));
        }
        want = std::min(want, limits_.reach_bytes - size);
      } else if (page.PageDone()) {
        if (count_until < 0) {
          // A file whose size says the rest is long is not read for its
          // total; one whose size says nothing (a pseudo-file, or one that
          // grew) is tried up to the same budget.
          const int64_t rest = stat_size - size;
          count_until = rest > limits_.count_bytes ? size : size + limits_.count_bytes;
        }
        if (size >= count_until || env_.SteadyNow() >= deadline) break;
        want = std::min(want, count_until - size);
      }
      size_t n = 0;
      if (const int err = env_.ReadSome(fd.get(), abs, buf.data(), static_cast<size_t>(want), n); err != 0) {
        return ErrorResult("read: " + PathErrorText("read", abs, err));
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      size += static_cast<int64_t>(n);
      page.Feed(buf.data(), n);
    }
  }
  if (at_end) {
    page.Finish();
  } else {
    page.Stop();
  }

  const int64_t total = page.total_lines();
  if (at_end && first > total) {
    return TextResult(fmt::format("[read_file path={} lines=0/{} offset={} out-of-range — file has only {} lines]",
                                  path, total, first, total));
  }
  const int64_t shown_last = page.shown_last();
  // Without the whole file read, the total is not known: more follows.
  // Its size is what fstat said, unless that says less than was read.
  const std::string lines_total = at_end ? std::to_string(total) : "more";
  std::string bytes = std::to_string(size);
  if (!at_end) bytes = st.st_size > size ? std::to_string(static_cast<int64_t>(st.st_size)) : bytes + "+";
  std::string out =
      fmt::format("[read_file path={} lines={}-{}/{} bytes={}]\n", path, first, shown_last, lines_total, bytes);
  if (!at_end || shown_last < total) {
    // A page cut by the byte cap without a limit continues in pages of the
    // size that fitted.
    const int64_t next_limit = limit >= 1 ? limit : shown_last - first + 1;
    out += fmt::format("[hint] more remains; next page: read_file(path={}, offset={}, limit={})\n",
                       textutil::Quote(path), shown_last + 1, next_limit);
    out +=
        "[hint] this file is on disk, not in cold storage — call read_file again with the offset/limit above; DO "
        "NOT call view_detail\n";
  }
  out += page.body();
  if (page.capped() && at_end) {
    out += fmt::format("[page cut at {} bytes of file content; lines {}-{} follow — continue at offset={}]\n",
                       kReadFileMaxBytes, shown_last + 1, std::min(last, total), shown_last + 1);
  } else if (page.capped()) {
    out += fmt::format("[page cut at {} bytes of file content; more lines follow — continue at offset={}]\n",
                       kReadFileMaxBytes, shown_last + 1);
  }
  if (page.line_cut()) {
    out += fmt::format("[line {} is longer than {} bytes; only its head is shown]\n", first, kReadFileMaxBytes);
  }
  if (page.invalid_utf8()) {
    out +=
        "[note] this file is not valid UTF-8: invalid bytes are shown as U+FFFD; edit_file exact/regex matches "
        "cannot include them (use mode=lineno for those lines)\n";
  }
  if (page.has_nul()) {
    out +=
        "[note] this file holds NUL bytes, shown as \xE2\x90\x80: edit_file exact/regex matches cannot include "
        "them (use mode=lineno for those lines)\n";
  }
  if (env.read_file_record) env.read_file_record(abs, MtimeMillis(st));
  Result r = TextResult(std::move(out));
  r.truncated = page.capped() || page.line_cut();
  return r;
}

}  // namespace pelmo::tools::builtin
