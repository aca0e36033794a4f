#include "pkg/tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/kit/taskgroup.h"

#include "pkg/tui/renderer.h"

namespace pelmo::tui {
namespace {

// The program's context, seen by the commands running on its threads (so
// that Tick, which does not know its program, gives up when it ends).
thread_local const kit::Context* t_program_ctx = nullptr;

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct Program::Shared {
  std::mutex mu;
  std::condition_variable room;  // the queue drained, the loop ended or the context did
  std::deque<Msg> queue;
  bool closed = false;
  bool looping = false;         // Run's loop drains the queue
  std::thread::id loop_thread;  // the thread running that loop
  int wake_r = -1;
  int wake_w = -1;
  kit::Context ctx;
  // The commands' threads. Bounded: a model that keeps asking for work
  // faster than it ends waits (on the loop) for a slot rather than filling
  // the process with threads. Held with the rest of the shared state, so a
  // command may outlive the program; whichever holder lets go last joins the
  // others.
  kit::TaskGroup commands{kit::TaskGroup::Options{.limit = kMaxCommands, .name = "tui command", .starter = {}}};

  // The queue's bound: a sender (Send, Quit) other than the loop waits while
  // the loop runs and kMaxQueued messages wait; it gives up (dropping its
  // message) only when the program ends, so nothing is dropped while it
  // runs. Before Run and on the loop's own thread nothing waits: nobody could
  // drain the queue meanwhile. A command's result never waits (wait false):
  // the loop may itself be waiting for that command's slot, and the command
  // bound already bounds those results.
  void Push(Msg m, bool wait) {
    {
      std::unique_lock<std::mutex> lock(mu);
      auto may_queue = [&] {
        return !wait || queue.size() < kMaxQueued || !looping || std::this_thread::get_id() == loop_thread;
      };
      room.wait(lock, [&] { return closed || may_queue() || ctx.Done(); });
      if (closed || !may_queue()) return;
      queue.push_back(std::move(m));
    }
    Wake();
  }
  void Wake() {
    char c = 1;
    std::lock_guard<std::mutex> lock(mu);
    if (wake_w >= 0) (void)!::write(wake_w, &c, 1);
  }
  ~Shared() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }
};

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd Suspend() {
  return [] { return Msg(SuspendMsg{}); };
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds)
    if (c) kept.push_back(std::move(c));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  return [kept = std::move(kept)] { return Msg(BatchMsg{kept}); };
}

Cmd Tick(std::chrono::milliseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return [d, fn = std::move(fn)]() -> Msg {
    if (t_program_ctx != nullptr) {
      if (t_program_ctx->WaitFor(d)) return {};
    } else {
      std::this_thread::sleep_for(d);
    }
    return fn(std::chrono::steady_clock::now());
  };
}

Program::Program(Model& model, ProgramOptions opts)
    : model_(model), opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    shared_->wake_r = p[0];
    shared_->wake_w = p[1];
  }
}

Program::~Program() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->closed = true;
    shared_->queue.clear();
  }
  shared_->room.notify_all();
}

void Program::Send(Msg msg) { shared_->Push(std::move(msg), true); }

void Program::Quit() { shared_->Push(QuitMsg{}, true); }

void Program::Exec(Cmd cmd) {
  if (!cmd) return;
  // Each command on a thread of its own: a command may block for as long as
  // it likes (the back end runs as one). One may outlive the program; it then
  // holds only the shared state, and its message is dropped. When the bound
  // is reached the loop waits for a slot; a command that cannot start (no
  // slot before the program ends, no thread) gives no message, as a failing
  // one does.
  kit::Context ctx;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ctx = shared_->ctx;
  }
  (void)shared_->commands.Start(
      [shared = shared_, cmd = std::move(cmd)] {
        t_program_ctx = &shared->ctx;
        Msg m;
        try {
          m = cmd();
        } catch (...) {
          return;  // a failing command gives no message
        }
        if (m.has_value()) shared->Push(std::move(m), false);
      },
      kit::TaskGroup::WhenFull::kWait, ctx);
}

errs::Status Program::Run() {
  if (shared_->wake_r < 0) return errs::Fail("tui: wake pipe could not be made");
  auto [ctx, cancel] = kit::WithCancel(opts_.ctx);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->ctx = ctx;
    shared_->looping = true;
    shared_->loop_thread = std::this_thread::get_id();
  }

  std::unique_ptr<TerminalSession> session;
  int width = opts_.fallback_width;
  int height = opts_.fallback_height;
  if (opts_.manage_terminal) {
    auto s = TerminalSession::Start(opts_.input_fd, opts_.output_fd, opts_.modes);
    if (!s) {
      cancel();
      return errs::Fail(s.error());
    }
    session = std::move(*s);
    auto size = session->GetSize();
    width = size.width;
    height = size.height;
  }

  // Ends the loop for senders: later sends are refused, queued messages
  // dropped, blocked senders woken, and the loop's context cancelled.
  auto close_loop = [&] {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->closed = true;
      shared_->looping = false;
      shared_->queue.clear();
    }
    shared_->room.notify_all();
    cancel();
  };

  // Wakes the loop when the context ends.
  kit::TaskGroup watcher(kit::TaskGroup::Options{.limit = 1, .name = "tui watcher", .starter = {}});
  auto watching = watcher.Start([ctx = ctx, shared = shared_] {
    ctx.Wait();
    shared->Wake();
    {
      std::lock_guard<std::mutex> lock(shared->mu);
    }
    shared->room.notify_all();
  });
  if (!watching) {
    // Without it the loop would not notice its end: no loop at all.
    close_loop();
    if (session) session->Restore();
    return errs::Fail(watching.error());
  }

  Renderer renderer(width, height);
  InputDecoder decoder;
  bool input_open = true;
  bool input_ended = false;
  errs::Status result;
  bool quit = false;
  bool dirty = true;

  auto handle = [&](Msg msg) {
    if (std::any_cast<QuitMsg>(&msg)) {
      quit = true;
      return;
    }
    if (std::any_cast<SuspendMsg>(&msg)) {
      if (session) {
        // The stop handler gives the terminal back, stops, and takes it
        // again on continue; what was on screen is then unknown.
        ::raise(SIGTSTP);
        renderer.Invalidate();
        dirty = true;
      }
      return;
    }
    if (auto* batch = std::any_cast<BatchMsg>(&msg)) {
      for (auto& c : batch->cmds) Exec(std::move(c));
      return;
    }
    Exec(model_.Update(msg));
    dirty = true;
  };

  handle(WindowSizeMsg{width, height});
  Exec(model_.Init());

  std::vector<InputEvent> events;
  while (!quit && !ctx.Done()) {
    if (dirty) {
      Frame f = model_.View();
      std::string bytes = renderer.Render(f.content, f.title);
      if (!bytes.empty()) WriteAll(opts_.output_fd, bytes);
      dirty = false;
    }
    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {shared_->wake_r, POLLIN, 0};
    int input_slot = -1;
    int signal_slot = -1;
    if (input_open) {
      input_slot = nfds;
      fds[nfds++] = {opts_.input_fd, POLLIN, 0};
    }
    if (session) {
      signal_slot = nfds;
      fds[nfds++] = {session->SignalFd(), POLLIN, 0};
    }
    int timeout = decoder.Pending() ? static_cast<int>(opts_.esc_timeout.count()) : -1;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = errs::Fail(std::string("tui: poll: ") + std::strerror(errno));
      break;
    }
    events.clear();
    if (r == 0 && decoder.Pending()) decoder.Flush(events);
    if (signal_slot >= 0 && (fds[signal_slot].revents & POLLIN)) {
      auto sig = session->TakeSignals();
      if (sig.ended != 0) {
        // The terminal went back to the shell and the program's own handler
        // is shutting down: drawing now would scribble on the shell's screen.
        result = errs::Fail("tui: ended by signal " + std::to_string(sig.ended));
        break;
      }
      if (sig.continued) {
        renderer.Invalidate();
        dirty = true;
      }
      if (sig.resized) {
        auto size = session->GetSize();
        renderer.Resize(size.width, size.height);
        handle(WindowSizeMsg{size.width, size.height});
      }
    }
    if (input_slot >= 0 && (fds[input_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t n = ::read(opts_.input_fd, buf, sizeof buf);
      if (n > 0) {
        decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), events);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input is not the end of the program: the model may still
        // be working and quit on its own.
        decoder.Flush(events);
        input_open = false;
        input_ended = true;
      }
    }
    for (auto& ev : events) {
      std::visit([&](auto& e) { handle(Msg(std::move(e))); }, ev);
      if (quit) break;
    }
    if (input_ended && !quit) handle(Msg(InputEndMsg{}));
    input_ended = false;
    if (fds[0].revents & POLLIN) {
      char drain[256];
      while (::read(shared_->wake_r, drain, sizeof drain) > 0) {
      }
    }
    while (!quit) {
      Msg m;
      {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (shared_->queue.empty()) break;
        m = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      }
      shared_->room.notify_all();
      handle(std::move(m));
    }
  }

  close_loop();
  watcher.Wait();
  if (session) session->Restore();
  return result;
}

}  // namespace pelmo::tui
