#include "pkg/tools/builtin/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/kit/taskgroup.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/glob_match.h"
#include "pkg/tools/builtin/literals.h"
#include "pkg/tools/builtin/scan.h"
#include "pkg/tools/builtin/model_view.h"

namespace pelmo::tools::builtin {
namespace {

// The context's own error under "walk: ", kept as the cause so that callers
// can still tell a cancellation or a deadline (errs::Is) from a failure.
errs::Error WalkEnded(const kit::Context& ctx) {
  return errs::Error::Wrap("walk", ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
}

// ---------------------------------------------------------------------------
// The directory tree, read in parallel.

enum class Kind : uint8_t { kFile, kDir, kOther };

struct DirNode;
struct Entry {
  std::string name;
  Kind kind;
  std::unique_ptr<DirNode> dir;  // kDir only
};
struct DirNode {
  explicit DirNode(std::string r) : rel(std::move(r)) {}
  std::string rel;  // relative to the base, "/"-separated; "" for the base itself
  std::vector<Entry> entries;  // skip-filtered, in byte order of name
  bool ready = false;          // guarded by Scheduler::mu_
};

std::string JoinRel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel);
  out.push_back('/');
  out.append(name);
  return out;
}

std::string JoinBase(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out;
  out.reserve(base.size() + 1 + rel.size());
  out.append(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 2;
  return static_cast<int>(std::min(hw, 8u));
}

// Reads one directory into node: entries that pass the skip filter, sorted.
// An unreadable directory has no entries.
void ReadDir(const std::string& base, const SkipFilter& filter, DirNode& node, std::string& scratch) {
  const std::string dir_path = JoinBase(base, node.rel);
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    Kind kind = Kind::kOther;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else if (S_ISREG(st.st_mode)) type = DT_REG;
    }
    if (type == DT_DIR) kind = Kind::kDir;
    else if (type == DT_REG) kind = Kind::kFile;
    const std::string_view nv(name);
    if (filter.NeedsPath()) {
      scratch.assign(node.rel);
      if (!scratch.empty()) scratch.push_back('/');
      scratch.append(nv);
      if (filter.Skip(scratch, nv)) continue;
    } else if (filter.Skip(nv, nv)) {
      continue;
    }
    node.entries.push_back(Entry{std::string(nv), kind, nullptr});
  }
  ::closedir(d);
  std::sort(node.entries.begin(), node.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& e : node.entries) {
    if (e.kind == Kind::kDir) e.dir = std::make_unique<DirNode>(JoinRel(node.rel, e.name));
  }
}

// ---------------------------------------------------------------------------
// Content search of one file.

// Bytes read at a time. Every searcher touches this much of its buffer (more
// only for lines longer than it), and fresh pages cost a fault each; a
// smaller chunk costs more reads only in the few files larger than it.
constexpr size_t kChunk = 64 << 10;

// Fresh memory is dear: on some virtual machines the first touch of a page
// costs tens of microseconds, and unmapping pages costs about as much again
// (a TLB shootdown across the CPUs the workers ran on). So the search keeps
// what it makes in few large blocks handed on to the outcome, and reuses its
// read buffers from one search to the next.

// Append-only storage that never moves, so that pointers into it stay valid
// for as long as its blocks live (whoever took them). Match texts and
// records go here rather than into a string or vector each.
class Arena {
 public:
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* to = Allocate(s.size(), 1);
    std::memcpy(to, s.data(), s.size());
    return {to, s.size()};
  }

  const GrepMatch* Copy(const GrepMatch* from, size_t n) {
    static_assert(std::is_trivially_copyable_v<GrepMatch>);
    auto* to = reinterpret_cast<GrepMatch*>(Allocate(n * sizeof(GrepMatch), alignof(GrepMatch)));
    std::memcpy(static_cast<void*>(to), from, n * sizeof(GrepMatch));
    return to;
  }

  // Moves every block (and so what every pointer handed out points at) to out.
  void TakeBlocks(std::vector<std::unique_ptr<char[]>>& out) {
    for (auto& b : blocks_) out.push_back(std::move(b));
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t kBlock = 256 << 10;

  char* Allocate(size_t n, size_t align) {
    const size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (cur_ != nullptr && pad + n <= left_) {
      char* to = cur_ + pad;
      cur_ += pad + n;
      left_ -= pad + n;
      return to;
    }
    if (n > kBlock / 4) {
      blocks_.emplace_back(new char[n]);  // a block of its own; the current one stays open
      return blocks_.back().get();
    }
    blocks_.emplace_back(new char[kBlock]);  // new[] aligns for any fundamental type
    cur_ = blocks_.back().get() + n;
    left_ = kBlock - n;
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// Read buffers between searches. Safe for concurrent use.
class ReadBufferPool {
 public:
  static constexpr size_t kSize = kGrepMaxLineBytes + kChunk + 1;

  // Left uninitialised: zero-filling one would touch every page of it,
  // while most files fill only its first pages.
  std::unique_ptr<char[]> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kSize]);
  }

  // Kept even when it held a line longer than a chunk (and so holds more
  // touched pages): letting it go would unmap them in the search's time.
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxKept = 8;  // the most workers one search starts
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// Never destroyed: the process's exit takes the kept buffers at once.
ReadBufferPool& ReadBuffers() {
  static auto* pool = new ReadBufferPool;
  return *pool;
}

struct FileJob {
  const DirNode* dir = nullptr;  // the file's directory and entry (none for a base that is a file)
  const Entry* entry = nullptr;
  // Its matches, made whole by the searching worker (gathering them in walk
  // order afterwards runs on one thread); in that worker's arena.
  const GrepMatch* matches = nullptr;
  size_t count = 0;
  bool long_line = false;
  bool cut = false;  // read only up to the byte cap of a file
  bool done = false;
};

// A NUL byte this close to the start of a line makes the line binary.
constexpr size_t kBinaryLineProbe = 256;

enum class MatchMode { kLiteral, kWordLiteral, kChunk, kPerLine };

struct CompiledPattern {
  std::string line_pattern;   // what a line must match (RE2 syntax)
  std::string chunk_pattern;  // the same for whole chunks; empty when not usable
  // kLiteral: the pattern itself, found without a regular expression.
  // kWordLiteral: the literal between the pattern's \b assertions.
  // kPerLine: literals every matching line holds (empty: none known); only
  // lines holding one are checked.
  LiteralFinder literals;
  MatchMode mode = MatchMode::kPerLine;
  // kWordLiteral: the literal's length, and which of its ends need a word
  // boundary.
  size_t word_size = 0;
  bool word_start = false;
  bool word_end = false;
};

// A word byte as RE2's \b and \w see it: ASCII only.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

RE2::Options SearchOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// Decides how candidate lines are found. A pattern with required literals
// has them found first (LiteralFinder scans far faster than the regular
// expression, whose own scan is quick only for a leading case-sensitive
// literal) and checks the lines that hold one. Otherwise a chunk pass with
// "(?m)" in front finds, from any line start, a match starting in every line
// that matches on its own, as long as the pattern does not look at the end
// or start of the whole text ($, \z, \A: a line is matched without its
// "\r", a chunk with it) and sets no flags of its own (which could turn
// "(?m)" off). Such patterns are checked line by line instead.
errs::Result<CompiledPattern> Compile(const std::string& pattern, bool ignore_case) {
  CompiledPattern c;
  c.line_pattern = ignore_case ? "(?i)" + pattern : pattern;
  RE2 probe(c.line_pattern, SearchOptions());
  if (!probe.ok()) return errs::Fail("regex: " + probe.error());
  const bool plain = pattern.find_first_of("\\.+*?()|[]{}^$\r\n") == std::string::npos;
  if (plain && !ignore_case && !pattern.empty()) {
    c.mode = MatchMode::kLiteral;
    c.literals = LiteralFinder({pattern}, false);
    return c;
  }
  // \bword\b, \bword or word\b: a word's occurrences need only a look at
  // the bytes beside them, far cheaper than running the expression on the
  // line of each.
  if (!ignore_case) {
    std::string_view word = pattern;
    const bool start = word.substr(0, 2) == "\\b";
    if (start) word.remove_prefix(2);
    const bool end = word.size() >= 2 && word.substr(word.size() - 2) == "\\b";
    if (end) word.remove_suffix(2);
    if ((start || end) && !word.empty() && std::all_of(word.begin(), word.end(), IsWordByte)) {
      c.mode = MatchMode::kWordLiteral;
      c.literals = LiteralFinder({std::string(word)}, false);
      c.word_size = word.size();
      c.word_start = start;
      c.word_end = end;
      return c;
    }
  }
  if (auto required = RequiredLiterals(pattern, ignore_case); !required.empty()) {
    c.mode = MatchMode::kPerLine;
    c.literals = LiteralFinder(std::move(required), ignore_case);
    return c;
  }
  const bool anchors = pattern.find('$') != std::string::npos || pattern.find("\\A") != std::string::npos ||
                       pattern.find("\\z") != std::string::npos || pattern.find("(?") != std::string::npos;
  if (!anchors) {
    std::string chunk = "(?m)" + c.line_pattern;
    RE2 chunk_re(chunk, SearchOptions());
    if (chunk_re.ok()) {
      c.chunk_pattern = std::move(chunk);
      c.mode = MatchMode::kChunk;
    }
  }
  return c;
}

std::string ShownLine(std::string_view line) {
  if (line.size() <= kGrepMaxShownLineBytes) return std::string(line);
  std::string out = textutil::TruncateBytesUTF8(line, kGrepMaxShownLineBytes);
  out += fmt::format(" [... line cut at {} of {} bytes]", out.size(), line.size());
  return out;
}

class FileSearcher {
 public:
  FileSearcher(const CompiledPattern& pattern, const std::atomic<bool>& stop, const std::atomic<bool>& ctx_done,
               const ModelView* view, size_t max_file_bytes)
      : pattern_(pattern),
        stop_(stop),
        ctx_done_(ctx_done),
        view_(view),
        max_file_bytes_(max_file_bytes),
        line_re_(pattern.line_pattern, SearchOptions()) {
    if (pattern.mode == MatchMode::kChunk) chunk_re_ = std::make_unique<RE2>(pattern.chunk_pattern, SearchOptions());
  }
  ~FileSearcher() {
    if (buf_) ReadBuffers().Give(std::move(buf_));
  }
  FileSearcher(const FileSearcher&) = delete;
  FileSearcher& operator=(const FileSearcher&) = delete;

  // Moves the blocks that the matches of every job point into to out.
  void TakeBytes(std::vector<std::unique_ptr<char[]>>& out) { arena_.TakeBlocks(out); }

  // Searches the file; collects at most `cap` matches (0: no cap) into
  // job.matches. A link is followed only when follow_link is set: the walk
  // never follows one, but a path the caller named is searched wherever it
  // leads.
  void Search(const std::string& path, size_t cap, FileJob& job, bool follow_link = false) {
    scratch_.clear();
    SearchFile(path, cap, job, follow_link);
    job.count = scratch_.size();
    if (!scratch_.empty()) job.matches = arena_.Copy(scratch_.data(), scratch_.size());
  }

 private:
  void SearchFile(const std::string& path, size_t cap, FileJob& job, bool follow_link) {
    // A followed link is followed only where the kernel would follow it for
    // the user; a FIFO or device under the name never hangs the open.
    platform::UniqueFd fd;
    platform::FileInfo info;
    if (!platform::RealEnv().OpenRegularFile(path, follow_link, fd, &info)) return;
    // pelmo's own secrets are searched as the model is shown them: masked.
    std::string masked;
    size_t masked_at = 0;
    const SecretKind secret = view_ != nullptr ? view_->KindOf(info.dev, info.ino) : SecretKind::kNone;
    if (secret != SecretKind::kNone) {
      auto read = view_->ReadSecretFile(fd.get(), path, secret);
      if (!read) return;
      masked = std::move(*read);
    }
    auto read_some = [&](char* dst, size_t size) -> ssize_t {
      if (secret == SecretKind::kNone) return ::read(fd.get(), dst, size);
      const size_t k = std::min(size, masked.size() - masked_at);
      std::memcpy(dst, masked.data() + masked_at, k);
      masked_at += k;
      return static_cast<ssize_t>(k);
    };
    if (!buf_) buf_ = ReadBuffers().Take();
    cap_ = cap;
    path_ = &path;
    shown_path_ = {};
    size_t carry = 0;     // bytes of an unfinished line at the buffer's start
    int64_t line = 1;     // number of the line at buf_[0]
    // Of the file's bytes to read: one past the cap, so that a file of
    // exactly the cap is known to end there and is searched whole, its last
    // line included, rather than taken for one that goes on.
    size_t left = max_file_bytes_ == 0 ? SIZE_MAX : max_file_bytes_ + 1;
    for (;;) {
      if (stop_.load(std::memory_order_relaxed) || ctx_done_.load(std::memory_order_relaxed)) return;
      // Reads until the chunk is full or the file ends, so that a file
      // shorter than a chunk is known to end before it is scanned (and its
      // lines after the last match are never counted): two reads for most
      // files, as one read at a time took.
      size_t n = 0;
      bool eof = false;
      // The cap was reached with the file going on: its lines up to the
      // last whole one are searched, the rest is not.
      bool capped = false;
      while (n < kChunk) {
        if (left == 0) {
          capped = true;
          break;
        }
        const ssize_t got = read_some(buf_.get() + carry + n, std::min(kChunk - n, left));
        if (got < 0 && errno == EINTR) continue;
        // An unreadable rest is passed over: the file is searched as far
        // as it could be read.
        if (got <= 0) {
          eof = true;
          break;
        }
        n += static_cast<size_t>(got);
        left -= static_cast<size_t>(got);
      }
      const size_t avail = carry + n;
      if (avail == 0) {
        job.cut = capped;
        return;
      }
      const char* b = buf_.get();
      size_t region = avail;
      if (!eof) {
        const void* last_nl = ::memrchr(b + carry, '\n', n);
        if (last_nl == nullptr) {
          carry = avail;
          if (capped) {
            job.cut = true;
            return;
          }
          if (carry > kGrepMaxLineBytes) {
            job.long_line = true;
            return;
          }
          continue;
        }
        region = static_cast<size_t>(static_cast<const char*>(last_nl) - b) + 1;
      }
      // Only the first line of the region can be longer than a chunk.
      const void* first_nl = std::memchr(b, '\n', region);
      const size_t first_len = first_nl ? static_cast<size_t>(static_cast<const char*>(first_nl) - b) : region;
      if (first_len > kGrepMaxLineBytes) {
        job.long_line = true;
        return;
      }
      // The lines are searched as the model is shown them: a line holding
      // one of pelmo's secret values is matched on its mask, so no pattern
      // can probe the value a character at a time.
      const std::optional<std::string> masked_lines =
          view_ != nullptr ? view_->Masked(std::string_view(b, region)) : std::nullopt;
      const char* const v = masked_lines ? masked_lines->data() : b;
      const size_t shown = masked_lines ? masked_lines->size() : region;
      // A line with a NUL among its first bytes ends the file before it.
      size_t scan_end = shown;
      bool binary = false;
      for (const char* z = static_cast<const char*>(std::memchr(v, '\0', shown)); z != nullptr;
           z = static_cast<const char*>(std::memchr(z + 1, '\0', static_cast<size_t>(v + shown - z - 1)))) {
        const void* prev_nl = ::memrchr(v, '\n', static_cast<size_t>(z - v));
        const char* ls = prev_nl ? static_cast<const char*>(prev_nl) + 1 : v;
        if (static_cast<size_t>(z - ls) < kBinaryLineProbe) {
          scan_end = static_cast<size_t>(ls - v);
          binary = true;
          break;
        }
        if (z + 1 >= v + shown) break;
      }
      if (!ScanRegion(v, scan_end, line)) return;
      if (binary || eof) return;
      if (capped) {
        job.cut = true;
        return;
      }
      line += static_cast<int64_t>(CountNewlines(v + counted_, shown - counted_)) + counted_lines_;
      carry = avail - region;
      if (carry > 0) std::memmove(buf_.get(), buf_.get() + region, carry);
    }
  }

  // Finds matching lines in [b, b + end), which starts at a line start and
  // ends after a line break (or at the end of the file). Leaves in counted_
  // and counted_lines_ how far line numbers were counted. False when the
  // file's match cap was reached.
  bool ScanRegion(const char* b, size_t end, int64_t first_line) {
    counted_ = 0;
    counted_lines_ = 0;
    size_t pos = 0;
    const re2::StringPiece text(b, end);
    while (pos < end) {
      size_t cand;
      size_t cand_end = 0;  // kChunk: where the chunk match ends
      if (pattern_.mode == MatchMode::kChunk) {
        re2::StringPiece m;
        if (!chunk_re_->Match(text, pos, end, RE2::UNANCHORED, &m, 1)) break;
        cand = static_cast<size_t>(m.data() - b);
        cand_end = cand + m.size();
      } else if (!pattern_.literals.empty()) {
        // kLiteral, or only lines holding a required literal can match.
        cand = pattern_.literals.Find(b, pos, end);
        if (pattern_.mode == MatchMode::kWordLiteral) {
          while (cand != std::string_view::npos && !WordBounded(b, cand, end)) {
            cand = pattern_.literals.Find(b, cand + 1, end);
          }
        }
        if (cand == std::string_view::npos) break;
      } else {
        cand = pos;
      }
      size_t ls = pos;
      if (cand > pos) {
        const void* prev_nl = ::memrchr(b + pos, '\n', cand - pos);
        if (prev_nl) ls = static_cast<size_t>(static_cast<const char*>(prev_nl) - b) + 1;
      }
      const void* nl = std::memchr(b + cand, '\n', end - cand);
      const size_t le = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) : end;
      std::string_view line(b + ls, le - ls);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A chunk match that stays inside the line's text (not into its line
      // break or the carriage return before it) is a match of the line
      // itself: the pattern has no end anchors and "^" and "\b" see the same
      // neighbours there. Only matches that run past it are checked again.
      const bool inside = pattern_.mode == MatchMode::kChunk && cand_end <= ls + line.size();
      const bool ok = pattern_.mode == MatchMode::kLiteral || pattern_.mode == MatchMode::kWordLiteral || inside ||
                      RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_);
      if (ok) {
        counted_lines_ += static_cast<int64_t>(CountNewlines(b + counted_, ls - counted_));
        counted_ = ls;
        // One copy of the path per file, made when it first matches.
        if (shown_path_.empty()) shown_path_ = arena_.Copy(*path_);
        const std::string_view shown =
            line.size() <= kGrepMaxShownLineBytes ? arena_.Copy(line) : arena_.Copy(ShownLine(line));
        scratch_.push_back(GrepMatch{shown_path_, first_line + counted_lines_, shown});
        if (scratch_.size() == cap_) return false;  // a cap of 0 (none) is never reached
      }
      pos = le + 1;
    }
    return true;
  }

  // Whether the word at b[at] has the boundaries the pattern asks for. The
  // region starts at a line start, and a line break or the end beside the
  // word is no word byte.
  bool WordBounded(const char* b, size_t at, size_t end) const {
    if (pattern_.word_start && at > 0 && IsWordByte(b[at - 1])) return false;
    const size_t after = at + pattern_.word_size;
    return !pattern_.word_end || after == end || !IsWordByte(b[after]);
  }

  const CompiledPattern& pattern_;
  const std::atomic<bool>& stop_;
  const std::atomic<bool>& ctx_done_;
  const ModelView* view_;
  const size_t max_file_bytes_;  // 0: no cap
  RE2 line_re_;
  std::unique_ptr<RE2> chunk_re_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  const std::string* path_ = nullptr;  // of the file being searched
  std::string_view shown_path_;        // its copy in arena_, once it matched
  std::vector<GrepMatch> scratch_;     // the file's matches, until it is done
  Arena arena_;
  size_t counted_ = 0;
  int64_t counted_lines_ = 0;
};

// ---------------------------------------------------------------------------
// The worker pool: directory reads first (they unblock the walk), then file
// jobs in walk order.

class Scheduler {
 public:
  using DirHook = std::function<void(int worker, const DirNode&)>;
  using FileHook = std::function<void(int worker, FileJob&)>;

  Scheduler(std::string base, const SkipFilter& filter, const kit::Context& ctx, bool has_emitter,
            size_t match_cap)
      : base_(std::move(base)), filter_(filter), has_emitter_(has_emitter), match_cap_(match_cap) {
    // The context's end is mirrored into a flag that every thread can test
    // without taking the context's lock per file.
    ctx_done_ = std::make_shared<std::atomic<bool>>(ctx.Done());
    ctx_sub_ = ctx.OnDone([flag = ctx_done_] { flag->store(true, std::memory_order_relaxed); });
    root_ = std::make_unique<DirNode>("");
    dirs_.push_back(root_.get());
    outstanding_ = 1;
  }

  ~Scheduler() { Join(); }

  // Errors: not one worker could start; the walk is then stopped, so the
  // emitter does not wait for directories nobody reads. Fewer workers than
  // asked for do the same work.
  errs::Status Start(int threads, DirHook on_dir, FileHook on_file) {
    on_dir_ = std::move(on_dir);
    on_file_ = std::move(on_file);
    for (int i = 0; i < threads; ++i) {
      auto st = workers_.Start([this, i] { Work(i); });
      if (st) continue;
      if (i > 0) break;
      std::lock_guard lk(mu_);
      StopAllLocked();
      return st;
    }
    return {};
  }

  void Join() { workers_.Wait(); }

  DirNode* root() { return root_.get(); }
  const std::atomic<bool>& stop_flag() const { return stop_all_atomic_; }
  bool ctx_done() const { return ctx_done_->load(std::memory_order_relaxed); }
  const std::atomic<bool>& ctx_flag() const { return *ctx_done_; }

  // Emitter side. False when the walk was stopped before the node was read.
  bool WaitReady(const DirNode* node) {
    std::unique_lock lk(mu_);
    emitter_cv_.wait(lk, [&] { return node->ready || walk_stopped_; });
    return node->ready && !walk_stopped_;
  }
  void PushJob(const DirNode* dir, const Entry* entry) {
    std::lock_guard lk(mu_);
    jobs_.push_back(FileJob{dir, entry});
    work_cv_.notify_one();
  }
  void FinishEmitting() {
    std::lock_guard lk(mu_);
    emitting_done_ = true;
    work_cv_.notify_all();
  }
  void StopWalk() {
    std::lock_guard lk(mu_);
    walk_stopped_ = true;
    work_cv_.notify_all();
    emitter_cv_.notify_all();
  }
  bool stopped_all() {
    std::lock_guard lk(mu_);
    return stop_all_;
  }
  bool cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  void Cancel() {
    std::lock_guard lk(mu_);
    StopAllLocked();
    cancelled_ = true;
  }

  // After Join: the finished jobs in walk order.
  std::deque<FileJob>& jobs() { return jobs_; }

 private:
  void StopAllLocked() {
    stop_all_ = true;
    walk_stopped_ = true;
    stop_all_atomic_.store(true, std::memory_order_relaxed);
    work_cv_.notify_all();
    emitter_cv_.notify_all();
  }

  bool FinishedLocked() const {
    if (stop_all_) return true;
    const bool walk_over = walk_stopped_ || outstanding_ == 0;
    if (!has_emitter_) return walk_over;
    return emitting_done_ && next_job_ == jobs_.size() && walk_over;
  }

  void Work(int id) {
    std::string scratch;
    std::unique_lock lk(mu_);
    for (;;) {
      if (stop_all_) break;
      if (!walk_stopped_ && !dirs_.empty()) {
        DirNode* node = dirs_.back();
        dirs_.pop_back();
        lk.unlock();
        if (ctx_done()) {
          lk.lock();
          StopAllLocked();
          cancelled_ = true;
          break;
        }
        ReadDir(base_, filter_, *node, scratch);
        if (on_dir_) on_dir_(id, *node);
        lk.lock();
        node->ready = true;
        // Children in reverse, so the first one is read first: the walk
        // needs them in that order.
        size_t pushed = 0;
        for (auto it = node->entries.rbegin(); it != node->entries.rend(); ++it) {
          if (it->dir) {
            dirs_.push_back(it->dir.get());
            ++pushed;
          }
        }
        outstanding_ += pushed;
        --outstanding_;
        emitter_cv_.notify_all();
        if (pushed > 0 || FinishedLocked()) work_cv_.notify_all();
        continue;
      }
      if (next_job_ < jobs_.size()) {
        FileJob& job = jobs_[next_job_++];
        lk.unlock();
        if (on_file_) on_file_(id, job);
        lk.lock();
        job.done = true;
        AdvanceLocked();
        if (FinishedLocked()) work_cv_.notify_all();
        continue;
      }
      if (FinishedLocked()) break;
      work_cv_.wait(lk);
    }
    work_cv_.notify_all();
  }

  // Moves the frontier over finished jobs; enough matches in walk order end
  // the whole search.
  void AdvanceLocked() {
    while (frontier_ < jobs_.size() && jobs_[frontier_].done) {
      matches_ += jobs_[frontier_].count;
      ++frontier_;
      if (match_cap_ != 0 && matches_ > match_cap_) {
        StopAllLocked();
        return;
      }
    }
  }

  const std::string base_;
  const SkipFilter& filter_;
  std::shared_ptr<std::atomic<bool>> ctx_done_;
  kit::Context::Subscription ctx_sub_;
  const bool has_emitter_;
  const size_t match_cap_;
  std::unique_ptr<DirNode> root_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable emitter_cv_;
  std::vector<DirNode*> dirs_;
  size_t outstanding_ = 0;  // directories queued or being read
  std::deque<FileJob> jobs_;
  size_t next_job_ = 0;
  size_t frontier_ = 0;
  size_t matches_ = 0;
  bool emitting_done_ = false;
  bool walk_stopped_ = false;
  bool stop_all_ = false;
  bool cancelled_ = false;
  std::atomic<bool> stop_all_atomic_{false};

  DirHook on_dir_;
  FileHook on_file_;
  kit::TaskGroup workers_{kit::TaskGroup::Options{.limit = 0, .name = "search worker", .starter = {}}};
};

}  // namespace

errs::Result<GlobOutcome> RunGlob(const kit::Context& ctx, const GlobRequest& req) {
  const SkipFilter filter(req.exclude, req.no_default_exclude);
  const GlobMatcher matcher(req.pattern);
  const int threads = ThreadCount(req.threads);
  std::vector<std::vector<std::string>> found(static_cast<size_t>(threads));
  {
    Scheduler sched(req.base, filter, ctx, /*has_emitter=*/false, 0);
    auto started = sched.Start(
        threads,
        [&](int worker, const DirNode& node) {
          std::string rel;
          for (const Entry& e : node.entries) {
            if (e.kind == Kind::kDir && !req.include_dirs) continue;
            rel.assign(node.rel);
            if (!rel.empty()) rel.push_back('/');
            rel.append(e.name);
            if (matcher.Match(rel)) found[static_cast<size_t>(worker)].push_back(rel);
          }
        },
        nullptr);
    sched.Join();
    if (!started) return errs::Fail(started.error());
    if (sched.cancelled()) return errs::Fail(WalkEnded(ctx));
  }
  // Every path is base + "/" + rel, so ordering the relative paths orders
  // the absolute ones, and the absolute path lies in a dependency directory
  // exactly when the base does or the relative path does.
  const bool base_dep = IsDependencyPath(req.base);
  size_t total = 0;
  for (const auto& part : found) total += part.size();
  std::vector<std::pair<bool, std::string>> keyed;
  keyed.reserve(total);
  for (auto& part : found) {
    for (auto& rel : part) keyed.emplace_back(base_dep || IsDependencyPath(rel), std::move(rel));
  }
  std::sort(keyed.begin(), keyed.end());
  GlobOutcome out;
  out.paths.reserve(keyed.size());
  for (auto& [dep, rel] : keyed) out.paths.push_back(JoinBase(req.base, rel));
  return out;
}

errs::Result<GrepOutcome> RunGrep(const kit::Context& ctx, const GrepRequest& req) {
  auto compiled = Compile(req.pattern, req.ignore_case);
  if (!compiled) return errs::Fail(compiled.error());
  const SkipFilter filter(req.exclude, req.no_default_exclude);
  std::unique_ptr<GlobMatcher> path_glob;
  if (!req.path_glob.empty()) path_glob = std::make_unique<GlobMatcher>(req.path_glob);
  const int threads = ThreadCount(req.threads);
  const size_t per_file_cap = req.max_matches == 0 ? 0 : req.max_matches + 1;

  GrepOutcome out;
  // A base that is a file is searched itself (a walk would list nothing and
  // answer "no matches" for a file full of them).
  struct stat base_st {};
  if (::stat(req.base.c_str(), &base_st) == 0 && S_ISREG(base_st.st_mode)) {
    const size_t slash = req.base.rfind('/');
    const std::string name = slash == std::string::npos ? req.base : req.base.substr(slash + 1);
    if (path_glob && !path_glob->Match(name)) return out;
    std::atomic<bool> never{false};
    auto done = std::make_shared<std::atomic<bool>>(ctx.Done());
    auto sub = ctx.OnDone([done] { done->store(true, std::memory_order_relaxed); });
    FileSearcher searcher(*compiled, never, *done, req.view, req.max_file_bytes);
    FileJob job;
    searcher.Search(req.base, per_file_cap, job, /*follow_link=*/true);
    if (done->load()) return errs::Fail(WalkEnded(ctx));
    out.files_searched = 1;
    if (job.long_line) out.long_line_files.push_back(req.base);
    if (job.cut) out.cut_files.push_back(req.base);
    out.matches.assign(job.matches, job.matches + job.count);
    auto bytes = std::make_shared<std::vector<std::unique_ptr<char[]>>>();
    searcher.TakeBytes(*bytes);
    out.bytes = std::move(bytes);
    if (req.max_matches != 0 && out.matches.size() > req.max_matches) out.truncated = true;
    return out;
  }
  Scheduler sched(req.base, filter, ctx, /*has_emitter=*/true, req.max_matches);
  std::vector<std::unique_ptr<FileSearcher>> searchers(static_cast<size_t>(threads));
  for (auto& s : searchers) {
    s = std::make_unique<FileSearcher>(*compiled, sched.stop_flag(), sched.ctx_flag(), req.view,
                                       req.max_file_bytes);
  }
  std::vector<std::string> paths(static_cast<size_t>(threads));  // each worker's, reused file after file
  auto started = sched.Start(threads, nullptr, [&](int worker, FileJob& job) {
    if (!sched.ctx_done()) {
      std::string& path = paths[static_cast<size_t>(worker)];
      path.assign(req.base);
      if (path.empty() || path.back() != '/') path.push_back('/');
      if (!job.dir->rel.empty()) {
        path.append(job.dir->rel);
        path.push_back('/');
      }
      path.append(job.entry->name);
      searchers[static_cast<size_t>(worker)]->Search(path, per_file_cap, job);
    }
    // A search cut short by the context is no answer.
    if (sched.ctx_done()) sched.Cancel();
  });

  // The walk in order, on this thread: directories as the pool reads them,
  // files handed out as jobs.
  struct Frame {
    const DirNode* node;
    size_t next;
  };
  std::vector<Frame> stack;
  size_t files = 0;
  if (sched.WaitReady(sched.root())) stack.push_back(Frame{sched.root(), 0});
  std::string rel;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = top.node->entries[top.next++];
    if (e.kind == Kind::kDir) {
      if (!sched.WaitReady(e.dir.get())) break;
      stack.push_back(Frame{e.dir.get(), 0});
      continue;
    }
    if (e.kind != Kind::kFile) continue;
    if (path_glob) {
      rel.assign(top.node->rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(e.name);
      if (!path_glob->Match(rel)) continue;
    }
    if (req.max_files != 0 && ++files > req.max_files) {
      out.file_cap_hit = true;
      sched.StopWalk();
      break;
    }
    if (sched.ctx_done()) {
      sched.Cancel();
      break;
    }
    if (sched.stopped_all()) break;
    sched.PushJob(top.node, &e);
  }
  sched.FinishEmitting();
  sched.Join();
  if (!started) return errs::Fail(started.error());
  if (sched.cancelled()) return errs::Fail(WalkEnded(ctx));

  auto bytes = std::make_shared<std::vector<std::unique_ptr<char[]>>>();
  for (auto& s : searchers) s->TakeBytes(*bytes);
  out.bytes = std::move(bytes);
  size_t total = 0;
  for (const FileJob& job : sched.jobs()) {
    if (!job.done) break;
    total += job.count;
  }
  out.matches.reserve(req.max_matches != 0 ? std::min(total, req.max_matches + 1) : total);
  for (const FileJob& job : sched.jobs()) {
    if (!job.done) break;
    ++out.files_searched;
    if (job.long_line) out.long_line_files.push_back(JoinBase(req.base, JoinRel(job.dir->rel, job.entry->name)));
    if (job.cut) out.cut_files.push_back(JoinBase(req.base, JoinRel(job.dir->rel, job.entry->name)));
    for (size_t i = 0; i < job.count; ++i) {
      out.matches.push_back(job.matches[i]);
      if (req.max_matches != 0 && out.matches.size() > req.max_matches) {
        out.truncated = true;
        return out;
      }
    }
  }
  return out;
}

}  // namespace pelmo::tools::builtin
