/*
 * Runs one thread that waits in poll for input or for a wake-up pipe, joins the chunks it reads
 * into lines and sends each over a channel. Text without a line break stays in pending until a
 * later chunk completes it. Stop cancels the context, writes to the pipe and joins the thread.
 * Every way out of Loop closes eof_, so the owner learns of the end whether it came from the input
 * or from Stop.
 */
#include "pkg/repl/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pelmo::repl {

LineReader::LineReader(int fd, size_t max_line, std::shared_ptr<kit::Channel<InputLine>> lines,
                       std::shared_ptr<kit::Channel<int>> eof, kit::ThreadStarter starter)
    : fd_(fd),
      max_line_(max_line),
      lines_(std::move(lines)),
      eof_(std::move(eof)),
      reader_(kit::TaskGroup::Options{.limit = 1, .name = "line reader", .starter = std::move(starter)}) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

LineReader::~LineReader() {
  Stop();
  // Closed only after Stop has joined the thread, which polls wake_[0] until then; a number closed
  // earlier could be reused for another file.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

errs::Status LineReader::Start() {
  if (started_) return {};
  if (auto st = reader_.Start([this](const kit::Context& ctx) { Loop(ctx); }); !st) return st;
  started_ = true;
  return {};
}

void LineReader::Stop() {
  // Cancelled before the write, so the woken thread finds its context done. The byte is never
  // read, so the pipe stays readable and a later poll returns at once.
  reader_.Cancel();
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  reader_.Wait();
}

bool LineReader::Deliver(const kit::Context& ctx, InputLine line) {
  return lines_->Send(ctx, std::move(line)).has_value();
}

void LineReader::Loop(const kit::Context& ctx) {
  std::string pending;
  bool skipping = false;  // inside a line already refused as too long
  char buf[64 << 10];
  for (;;) {
    // Wait for input or Stop: a blocking read could not be woken on a terminal.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the read, so Stop wins over waiting input and a partial line is dropped. With
    // only one entry polled, fds[1].revents keeps its initial 0.
    if (ctx.Done() || (fds[1].revents & POLLIN) != 0) {
      eof_->Close();
      return;
    }
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // a read error ends input like end of file
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) pending.append(part);
      // With a limit of 5, "abc" and then "def" make 6 bytes, and the line is refused before its
      // end is seen; exactly 5 would pass.
      if (!skipping && pending.size() > max_line_) {
        // Refuse the line now, not at its end: it may never end.
        pending.clear();
        skipping = true;
        if (!Deliver(ctx, InputLine{{}, true})) {
          eof_->Close();
          return;
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // This line break ends the refused line, already reported as too_long, so only the flag is
      // reset.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (!Deliver(ctx, InputLine{std::move(pending), false})) {
        eof_->Close();
        return;
      }
      // A moved-from string has no specified content, so it is emptied before the next line is
      // built in it.
      pending.clear();
    }
  }
  if (!pending.empty() && !skipping) {
    if (pending.back() == '\r') pending.pop_back();
    Deliver(ctx, InputLine{std::move(pending), false});
  }
  eof_->Close();
}

}  // namespace pelmo::repl
