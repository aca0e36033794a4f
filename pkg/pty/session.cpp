#include "pkg/pty/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/platform/fd.h"
#include "pkg/platform/process.h"
#include "pkg/platform/pty.h"
#include "pkg/pty/text.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::pty {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Read size of the reader thread: large enough that a program flooding the
// terminal moves in few system calls.
constexpr size_t kReadBlock = 64 * 1024;
// The unfinished line kept for last-line tracking; only its start is ever
// shown (200 bytes), and a program that never ends a line must not grow it.
constexpr size_t kLineBufCap = 4096;
constexpr size_t kLastLineShown = 200;
// How long a write may wait for a terminal whose input queue is full.
constexpr milliseconds kWriteStall{30000};
constexpr size_t kMinSecretLength = 4;
constexpr std::string_view kMask = "********";

std::string NewID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format("sess_{:08x}", static_cast<uint32_t>(rng()));
}

bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Strips and trims one finished output line the way last-line tracking
// wants it; empty when nothing but white space is left.
std::string CleanLine(std::string_view raw) {
  std::string s = StripANSI(raw);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\0')) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '\0') ++lead;
  s.erase(0, lead);
  if (textutil::TrimSpace(s).empty()) return {};
  return s;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

std::string_view StatusName(Status status) { return status == Status::kExited ? "exited" : "running"; }

std::string ShellQuote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), IsShellSafe)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += ShellQuote(argv[i]);
  }
  return out;
}

std::vector<std::string> ResolveCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  if (auto found = platform::LookPath(argv[0])) {
    std::vector<std::string> out = argv;
    out[0] = *found;
    return out;
  }
  return {"/bin/sh", "-c", JoinCommand(argv)};
}

Session::Session(const SessionOptions& opts)
    : id_(opts.id.empty() ? NewID() : opts.id),
      tag_(opts.tag),
      cwd_(opts.cwd),
      owner_(opts.owner),
      env_(opts.env),
      buf_(opts.ring_size),
      sync_(std::make_shared<Sync>()),
      reader_(kit::TaskGroup::Options{.limit = 1, .name = "pty reader", .starter = opts.starter}) {}

errs::Result<std::shared_ptr<Session>> Session::Start(const SessionOptions& opts) {
  if (opts.argv.empty()) return errs::Fail("command is required");
  const std::vector<std::string> argv = ResolveCommand(opts.argv);

  auto term = platform::OpenPseudoTerminal();
  if (!term) return errs::Fail(errs::Error::Wrap("create pty", term.error()));
  // Before the start, so the program sees its size from the first byte.
  (void)platform::ResizePseudoTerminal(term->primary.get(), opts.cols, opts.rows);

  platform::SpawnOptions so;
  so.argv = argv;
  so.dir = opts.cwd;
  so.tty_path = term->secondary_path;
  // The terminal speaks UTF-8 whatever our locale is; the caller's variables
  // win over these.
  so.env_overrides = {{"LANG", "C.UTF-8"},
                      {"LC_ALL", "C.UTF-8"},
                      {"PYTHONIOENCODING", "utf-8"},
                      {"PYTHONUTF8", "1"},
                      {"TERM", "xterm-256color"}};
  for (const auto& [k, v] : opts.env) so.env_overrides[k] = v;

  std::shared_ptr<Session> s(new Session(opts));
  s->command_ = JoinCommand(argv);
  s->wake_ = std::make_unique<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_->valid()) {
    return errs::Fail(errs::Error::Wrap("create pty", errs::Errorf("eventfd: {}", platform::ErrnoText(errno))));
  }
  auto proc = platform::Spawn(so);
  if (!proc) return errs::Fail(errs::Error::Wrap("start process", proc.error()));
  s->proc_ = std::move(*proc);
  s->pid_ = s->proc_->pid();
  s->primary_ = std::make_shared<platform::UniqueFd>(std::move(term->primary));
  s->secondary_ = std::make_shared<platform::UniqueFd>(std::move(term->secondary));
  s->started_at_ = std::chrono::system_clock::now();
  s->last_input_at_ = s->started_at_;
  // Without its reader nobody would record the exit: the session is given
  // up (its destructor ends the program) and the start fails.
  if (auto st = s->reader_.Start([raw = s.get()] { raw->Pump(); }); !st) {
    return errs::Fail(errs::Error::Wrap("start process", st.error()));
  }
  return s;
}

Session::~Session() {
  (void)Kill();
  if (wake_ && wake_->valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_->get(), &one, sizeof(one));
  }
  reader_.Wait();
}

void Session::Pump() {
  const int primary = primary_->get();
  const int exit_fd = proc_->exit_fd();
  std::string block(kReadBlock, '\0');
  bool stop = false;

  // Moves everything the terminal holds now into the buffer; false once the
  // terminal reports an error (nothing more will come).
  auto drain = [&]() -> bool {
    for (;;) {
      ssize_t n = ::read(primary, block.data(), block.size());
      if (n > 0) {
        const std::string_view chunk(block.data(), static_cast<size_t>(n));
        {
          // One step under the session's lock: whoever sees the bytes in
          // the buffer also sees the line state they make (a password
          // prompt a caller just waited for is the current line).
          std::lock_guard lock(sync_->mu);
          buf_.Write(chunk);
          UpdateLastLineLocked(chunk);
        }
        sync_->cv.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };

  bool open = true;
  for (;;) {
    pollfd fds[3] = {{open ? primary : -1, POLLIN, 0}, {exit_fd, POLLIN, 0}, {wake_->get(), POLLIN, 0}};
    // Without a pidfd (very old kernels) the exit is only seen by asking.
    const int timeout = exit_fd >= 0 ? -1 : 100;
    int r = ::poll(fds, 3, timeout);
    if (r < 0 && errno != EINTR) break;
    if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) open = drain();
    if (fds[2].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_->get(), &v, sizeof(v));
      stop = true;
    }
    std::optional<platform::ExitStatus> st;
    if (exit_fd < 0 || (fds[1].revents & POLLIN) || stop) {
      std::lock_guard lock(proc_mu_);
      st = proc_->TryWait();
      if (st) reaped_ = true;
    }
    if (st) {
      // All the program wrote is in the terminal by now: take it before the
      // exit becomes visible, so a waiter that sees the exit has it all.
      if (open) drain();
      {
        std::lock_guard lock(sync_->mu);
        status_ = Status::kExited;
        exit_code_ = st->exit_code;
        exited_at_ = std::chrono::system_clock::now();
        if (!line_buf_.empty()) {
          // The program is gone: its unfinished line is as final as it gets.
          std::string pending = std::move(line_buf_);
          line_buf_.clear();
          FinishLine(pending);
        }
        // Closing the terminal hangs it up for whatever of the session is
        // left (a background job): it gets SIGHUP like at a real terminal.
        primary_.reset();
        secondary_.reset();
      }
      sync_->cv.notify_all();
      return;
    }
    // Asked to stop while the program still runs: the destructor's kill is
    // on its way, and the pidfd will say when it landed.
    stop = false;
  }
}

void Session::AdvanceCursorLineLocked(std::string_view consumed) {
  const size_t nl = consumed.rfind('\n');
  if (nl != std::string_view::npos) {
    cursor_line_.assign(consumed.substr(nl + 1));
  } else {
    cursor_line_.append(consumed);
  }
  if (cursor_line_.size() > kLineBufCap) cursor_line_.erase(0, cursor_line_.size() - kLineBufCap);
}

void Session::FinishLine(std::string_view line) {
  std::string clean = CleanLine(line);
  if (!clean.empty()) last_line_ = std::move(clean);
}

void Session::UpdateLastLineLocked(std::string_view chunk) {
  // Only the last finished non-blank line matters: look at the lines of this
  // chunk from the end instead of cleaning every one of them.
  const size_t last_end = chunk.find_last_of("\r\n");
  if (last_end == std::string_view::npos) {
    if (line_buf_.size() < kLineBufCap) line_buf_.append(chunk.substr(0, kLineBufCap - line_buf_.size()));
    return;
  }
  const size_t first_end = chunk.find_first_of("\r\n");
  size_t end = last_end;
  bool found = false;
  // Walk back over the finished lines inside the chunk (after its first line end).
  while (end > first_end && !found) {
    const size_t begin = chunk.find_last_of("\r\n", end - 1);
    const std::string_view line = chunk.substr(begin + 1, end - begin - 1);
    if (!line.empty()) {
      std::string clean = CleanLine(line);
      if (!clean.empty()) {
        last_line_ = std::move(clean);
        found = true;
      }
    }
    end = begin;
  }
  if (!found) {
    line_buf_.append(chunk.substr(0, first_end));
    if (!line_buf_.empty()) FinishLine(line_buf_);
  }
  line_buf_.clear();
  const std::string_view rest = chunk.substr(last_end + 1);
  line_buf_.append(rest.substr(0, std::min(rest.size(), kLineBufCap)));
}

errs::Status Session::Write(const kit::Context& ctx, std::string_view text) {
  std::shared_ptr<platform::UniqueFd> fd;
  {
    std::lock_guard lock(sync_->mu);
    if (status_ == Status::kExited) {
      return errs::Fail(errs::Errorf("session {} has exited (exit_code={}) — cannot send input to a closed session",
                                     id_, exit_code_));
    }
    last_input_at_ = std::chrono::system_clock::now();
    fd = primary_;
  }
  if (!fd || !fd->valid()) return errs::Fail(errs::Errorf("session {} has exited", id_));
  const auto deadline = Clock::now() + kWriteStall;
  while (!text.empty()) {
    ssize_t n = ::write(fd->get(), text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errs::Fail(errs::Errorf("write: {}", platform::ErrnoText(errno)));
    // The program is not reading and its input queue is full: wait for room,
    // looking at the caller's context now and then.
    if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
    if (Clock::now() >= deadline) return errs::Fail("write: the program has not read its input for 30s");
    pollfd p{fd->get(), POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  return {};
}

ReadResult Session::ReadNew(bool raw) {
  std::lock_guard lock(sync_->mu);
  ReadResult out;
  RingRead r = buf_.ReadFrom(cursor_);
  out.skipped = r.skipped;
  size_t hold = status_ == Status::kExited ? 0 : IncompleteUTF8Tail(r.data);
  std::string_view bytes(r.data.data(), r.data.size() - hold);
  std::string text = SanitizeUTF8(bytes);
  if (!raw) text = StripANSI(text);
  if (!textutil::TrimSpace(text).empty() || r.skipped > 0) {
    cursor_ = r.total - static_cast<int64_t>(hold);
    AdvanceCursorLineLocked(raw ? StripANSI(text) : text);
  }
  RedactLocked(text);
  out.text = std::move(text);
  out.offset = cursor_;
  return out;
}

ReadResult Session::ReadFrom(int64_t offset, bool raw) const {
  RingRead r = buf_.ReadFrom(offset);
  ReadResult out;
  out.skipped = r.skipped;
  out.offset = r.total;
  if (r.data.empty()) return out;
  out.text = SanitizeUTF8(r.data);
  if (!raw) out.text = StripANSI(out.text);
  Redact(out.text);
  return out;
}

std::string Session::ReadAll(bool raw) const {
  std::string text = SanitizeUTF8(buf_.ReadAll());
  if (!raw) text = StripANSI(text);
  Redact(text);
  return text;
}

std::string Session::ReadTail(int n) const {
  std::string text = buf_.TailLines(n);
  Redact(text);
  return text;
}

void Session::AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  std::lock_guard lock(sync_->mu);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
}

void Session::RedactLocked(std::string& text) const {
  for (const auto& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
}

void Session::Redact(std::string& text) const {
  std::lock_guard lock(sync_->mu);
  RedactLocked(text);
}

WaitResult Session::Wait(const kit::Context& ctx, std::string_view pattern, milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const std::shared_ptr<const re2::RE2> want = Compile(pattern);
  WaitResult res;
  // REQUIRES: sync_->mu held (every return below holds it).
  auto finish = [&] {
    res.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    RedactLocked(res.output);
    RedactLocked(res.match_line);
    return std::move(res);
  };
  // A cancelled caller wakes the wait like new output does. The callback
  // owns the lock and the condition it touches.
  auto sub = kit::WakeOnDone(ctx, sync_);

  std::unique_lock lock(sync_->mu);
  const std::shared_ptr<const re2::RE2> prompt = prompt_re_;
  for (;;) {
    const bool exited = status_ == Status::kExited;
    RingRead r = buf_.ReadFrom(cursor_);
    res.skipped += r.skipped;
    const size_t hold = exited ? 0 : IncompleteUTF8Tail(r.data);
    if (r.data.size() > hold || r.skipped > 0) {
      cursor_ = r.total - static_cast<int64_t>(hold);
      const std::string text = StripANSI(SanitizeUTF8(std::string_view(r.data.data(), r.data.size() - hold)));
      res.output += text;
      // A line may come in several reads (a prompt often does): its first
      // piece here is tested together with what came of it before.
      std::vector<std::string_view> pieces = SplitLines(text);
      const std::string first = cursor_line_ + std::string(pieces.front());
      pieces.front() = first;
      AdvanceCursorLineLocked(text);
      for (std::string_view piece : pieces) {
        const re2::StringPiece sp(piece.data(), piece.size());
        if ((want && RE2::PartialMatch(sp, *want)) || (prompt && RE2::PartialMatch(sp, *prompt))) {
          res.matched = true;
          res.match_line = std::string(TrimLineEnd(piece));
          return finish();
        }
      }
    }
    if (exited) return finish();
    if (ctx.Done()) {
      res.canceled = true;
      return finish();
    }
    if (Clock::now() >= deadline) {
      res.timed_out = true;
      return finish();
    }
    sync_->cv.wait_until(lock, deadline);
  }
}

errs::Result<std::vector<std::string>> Session::Grep(std::string_view pattern, std::string_view scope, int n) const {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re.ok()) return errs::Fail(errs::Errorf("invalid pattern: {}", re.error()));
  std::string text;
  if (scope == "new") {
    int64_t cursor;
    {
      std::lock_guard lock(sync_->mu);
      cursor = cursor_;
    }
    text = StripANSI(SanitizeUTF8(buf_.ReadFrom(cursor).data));
  } else if (scope == "tail") {
    text = buf_.TailLines(n <= 0 ? 50 : n);
  } else {
    text = StripANSI(SanitizeUTF8(buf_.ReadAll()));
  }
  Redact(text);
  std::vector<std::string> out;
  for (std::string_view piece : SplitLines(text)) {
    if (RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), re)) out.emplace_back(piece);
  }
  return out;
}

errs::Status Session::SetPrompt(std::string_view pattern) {
  std::shared_ptr<const re2::RE2> re;
  if (!pattern.empty()) {
    RE2::Options o;
    o.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
    if (!compiled->ok()) return errs::Fail(compiled->error());
    re = std::move(compiled);
  }
  std::lock_guard lock(sync_->mu);
  prompt_re_ = std::move(re);
  return {};
}

bool Session::HasPrompt() const {
  std::lock_guard lock(sync_->mu);
  return prompt_re_ != nullptr;
}

BufferStats Session::Stats() const {
  BufferStats st;
  {
    std::lock_guard lock(sync_->mu);
    st.cursor_position = cursor_;
  }
  const std::string all = buf_.ReadAll();
  st.total_bytes = buf_.Total();
  st.total_lines = CountLines(all);
  st.new_bytes = std::max<int64_t>(0, st.total_bytes - st.cursor_position);
  st.new_lines = CountLines(buf_.ReadFrom(st.cursor_position).data);
  return st;
}

SessionInfo Session::Info() const {
  SessionInfo info;
  info.id = id_;
  info.pid = pid_;
  info.agent_tag = tag_;
  info.command = command_;
  info.cwd = cwd_;
  info.owner = owner_;
  info.started_at = started_at_;
  std::lock_guard lock(sync_->mu);
  info.exited_at = exited_at_;
  info.status = status_;
  info.exit_code = exit_code_;
  std::string last = last_line_;
  RedactLocked(last);
  info.last_line = last.size() > kLastLineShown ? last.substr(0, kLastLineShown - 3) + "..." : last;
  info.idle_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - last_input_at_).count();
  return info;
}

errs::Status Session::Kill() {
  std::lock_guard lock(proc_mu_);
  if (reaped_ || !proc_) return {};
  // Every process of the terminal's session: an interactive shell puts each
  // job in a process group of its own, so the leader's group is not enough.
  platform::SignalSession(pid_, SIGKILL);
  return {};
}

Status Session::status() const {
  std::lock_guard lock(sync_->mu);
  return status_;
}

int Session::exit_code() const {
  std::lock_guard lock(sync_->mu);
  return exit_code_;
}

std::optional<SystemTime> Session::exited_at() const {
  std::lock_guard lock(sync_->mu);
  return exited_at_;
}

std::string Session::LastLine() const {
  std::lock_guard lock(sync_->mu);
  std::string last = last_line_;
  RedactLocked(last);
  return last;
}

std::string Session::CurrentLine() const {
  std::lock_guard lock(sync_->mu);
  std::string line = CleanLine(line_buf_);
  if (line.empty()) line = last_line_;
  RedactLocked(line);
  return line;
}

SystemTime Session::LastInputAt() const {
  std::lock_guard lock(sync_->mu);
  return last_input_at_;
}

int64_t Session::IdleSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - LastInputAt()).count();
}

bool Session::WaitExit(const kit::Context& ctx, milliseconds timeout) const {
  auto sub = kit::WakeOnDone(ctx, sync_);
  std::unique_lock lock(sync_->mu);
  const auto deadline = Clock::now() + timeout;
  while (status_ != Status::kExited && !ctx.Done()) {
    if (sync_->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return status_ == Status::kExited;
}

}  // namespace pelmo::pty
