/*
 * Picks the plain REPL or the full-screen UI, and for the latter runs the same REPL loop as a back
 * end behind the UI. Typed lines travel to the loop over the input channel; its output comes back
 * through C streams that feed an OutputSink, and with the hook messages goes over one event
 * channel to the model. Both sides share a cancellable context and a turn interruptor. Shutdown is
 * ordered: the UI ends, the context is cancelled, the exit code is awaited for a limited time, and
 * only then does the sink hand over to the terminal.
 */
#include "pkg/tuiapp/run.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/transport/cli/console_log_writer.h"
#include "pkg/config/config.h"
#include "pkg/log/writer.h"
#include "pkg/termout/writer.h"
#include "pkg/tuiapp/model.h"
#include "pkg/tuiapp/output_sink.h"

namespace pelmo::tuiapp {

namespace {

std::FILE* Or(std::FILE* f, std::FILE* def) { return f != nullptr ? f : def; }

// fileno gives -1 for a stream with no descriptor, such as one from fmemopen.
bool IsFile(std::FILE* f) { return f != nullptr && ::fileno(f) >= 0; }

using internal::OutputSink;

// Owned by the C stream it is attached to; its shared_ptr keeps the sink alive for as long as that
// stream is open.
struct CookieTarget {
  std::shared_ptr<OutputSink> sink;
  OutputKind kind;
};

ssize_t CookieWrite(void* cookie, const char* buf, size_t size) {
  auto* t = static_cast<CookieTarget*>(cookie);
  t->sink->Write(t->kind, std::string_view(buf, size));
  // Reports the whole piece as written; a smaller count would make stdio set the stream's error
  // flag.
  return static_cast<ssize_t>(size);
}

// Runs on fclose and drops the stream's hold on the sink.
int CookieClose(void* cookie) {
  delete static_cast<CookieTarget*>(cookie);
  return 0;
}

// A C stream whose every write goes to the sink as one piece (unbuffered,
// so nothing waits in a buffer when the UI ends).
std::FILE* EventWriter(std::shared_ptr<OutputSink> sink, OutputKind kind) {
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  io.close = CookieClose;
  // The stream takes ownership only if fopencookie succeeds. On failure the close callback never
  // runs, so the target is deleted by hand.
  auto* target = new CookieTarget{std::move(sink), kind};
  std::FILE* f = ::fopencookie(target, "w", io);
  if (f == nullptr) {
    delete target;
    return nullptr;
  }
  // Must come before the first write; stdio allows the buffering mode to be set only on an unused
  // stream.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Options win field by field, and only an empty one falls back to the configuration: with Mode
// "plan" and no Model, the mode stays "plan" and the model is default_model.
repl::SessionInfo InitialSessionInfo(const repl::Options& o) {
  repl::SessionInfo s;
  s.Provider = o.Provider;
  s.Model = o.Model;
  s.Mode = o.Mode;
  if (o.Cfg != nullptr) {
    if (s.Provider.empty()) s.Provider = o.Cfg->agent.default_provider;
    if (s.Model.empty()) s.Model = o.Cfg->agent.default_model;
    if (s.Mode.empty()) s.Mode = o.Cfg->agent.default_mode;
  }
  s.AgentID = o.AgentID;
  s.Cwd = o.Cwd;
  s.Version = o.Version;
  return s;
}

}  // namespace

bool IsTerminal(std::FILE* f) {
  if (f == nullptr) return false;
  int fd = ::fileno(f);
  return fd >= 0 && ::isatty(fd) == 1;
}

// ForceTUI waives the terminal test but not the descriptor test, because RunTUIWith passes the
// fileno of both streams to the UI program.
bool ShouldUseTUI(const repl::Options& o) {
  std::FILE* in = Or(o.StdinReader, stdin);
  std::FILE* out = Or(o.StdoutWriter, stdout);
  if (!IsFile(in) || !IsFile(out)) return false;
  if (o.ForceTUI) return true;
  return IsTerminal(in) && IsTerminal(out);
}

int Run(const kit::Context& ctx, const repl::Options& opts) {
  // Checked before ShouldUseTUI, which would answer false here and let a forced UI turn silently
  // into the plain REPL.
  if (opts.ForceTUI && (!IsFile(Or(opts.StdinReader, stdin)) || !IsFile(Or(opts.StdoutWriter, stdout)))) {
    termout::TextWriter::ForFile(Or(opts.StderrWriter, stderr))
        ->Write("error: --tui requires file-backed terminal input and output\n");
    return 2;
  }
  if (ShouldUseTUI(opts)) return RunTUI(ctx, opts);
  return repl::RunLegacy(ctx, opts);
}

int RunTUI(const kit::Context& ctx, const repl::Options& opts) {
  return internal::RunTUIWith(ctx, opts, [](tui::Model& model, const tui::ProgramOptions& po) {
    tui::Program program(model, po);
    return program.Run();
  });
}

int internal::RunTUIWith(const kit::Context& ctx, const repl::Options& opts, const ProgramRunner& run_program) {
  auto terminal_err = termout::TextWriter::ForFile(Or(opts.StderrWriter, stderr));
  auto [ui_ctx, ui_cancel] = kit::WithCancel(ctx);
  auto events = std::make_shared<EventChannel>(kEventCapacity);
  // Holds the single exit code. It is shared, so a back end that outlasts this function still has
  // a live channel to post to.
  auto done = std::make_shared<kit::Channel<int>>(1);
  auto input = std::make_shared<kit::Channel<std::string>>(0);

  auto emit = [events, ui_ctx = ui_ctx](tui::Msg m) { (void)events->Send(ui_ctx, std::move(m)); };
  auto sink = std::make_shared<OutputSink>(ui_ctx, emit, terminal_err);
  std::FILE* out_writer = EventWriter(sink, OutputKind::kProgram);
  std::FILE* log_writer = EventWriter(sink, OutputKind::kLog);
  if (out_writer == nullptr || log_writer == nullptr) {
    if (out_writer) std::fclose(out_writer);
    if (log_writer) std::fclose(log_writer);
    ui_cancel();
    terminal_err->Write("pelmo TUI error: the UI's output stream could not be made\n");
    return repl::kInterrupted;
  }

  repl::Options back = opts;
  back.StdoutWriter = out_writer;
  // Error output takes the same path as normal output, so it appears in the UI instead of being
  // written across the screen being drawn.
  back.StderrWriter = out_writer;
  back.ManagedUI = true;
  back.ManagedInput = input;
  back.TurnInterrupt = std::make_shared<repl::TurnInterruptor>();
  back.ConsoleLogs = nullptr;  // attached below, as log lines
  auto hooks = std::make_shared<repl::UIHooks>();
  hooks->Ready = [emit, sink] {
    sink->Ready();
    emit(ReadyMsg{});
  };
  hooks->Busy = [emit](const std::string& s) { emit(BusyMsg{s}); };
  hooks->Session = [emit](const repl::SessionInfo& s) { emit(SessionMsg{s}); };
  hooks->Display = [emit](const render::DisplayEvent& e) { emit(DisplayMsg{e}); };
  hooks->Closing = [sink] { sink->Closing(); };
  back.Hooks = hooks;

  if (opts.ConsoleLogs) {
    auto st = opts.ConsoleLogs->Attach(log::Writer::File(log_writer));
    // Failing to attach the logs is not fatal; the warning is queued as program output and the UI
    // starts anyway.
    if (!st) emit(OutputMsg{OutputKind::kProgram, "[WARN] verbose log output unavailable: " + st.error().Text() + "\n"});
  }

  ModelOptions mo;
  mo.events = events;
  mo.ctx = ui_ctx;
  // The screen's colour, decided for the stream the UI draws on as for
  // every other stream: a terminal, and neither --no-color nor NO_COLOR.
  mo.no_color = !termout::TextWriter::Classify(Or(opts.StdoutWriter, stdout), opts.NoColor).color;
  mo.stop = ui_cancel;
  mo.session = InitialSessionInfo(opts);
  mo.completion = NewSlashCompletionSource(opts.Cfg, opts.Cwd);
  // Nothing is sent in this call. The returned command does the sending when it is run, and a
  // failed send comes back to the model as an InputErrorMsg.
  mo.submit = [input, ui_ctx = ui_ctx](std::string line) -> tui::Cmd {
    return [input, ui_ctx, line = std::move(line)]() -> tui::Msg {
      auto st = input->Send(ui_ctx, line);
      if (!st) return InputErrorMsg{st.error()};
      return {};
    };
  };
  mo.end_input = [input] { input->Close(); };
  // The same object as in back.TurnInterrupt, which is how an interrupt key in the UI reaches the
  // turn running in the loop.
  auto interruptor = back.TurnInterrupt;
  mo.interrupt = [interruptor] { return interruptor->Interrupt(); };
  mo.interrupt_active = [interruptor] { return interruptor->Active(); };
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Captures a copy of back, so the hooks, channels and interruptor live as long as the command
  // does. The code is posted to done before BackendDoneMsg is returned, so a UI that quits on that
  // message leaves a code to be found below.
  mo.backend = [back, done, started, ui_ctx = ui_ctx]() -> tui::Msg {
    started->store(true);
    int code = repl::RunLegacy(ui_ctx, back);
    (void)done->TrySend(code);
    return BackendDoneMsg{code};
  };

  TUIModel model(std::move(mo));
  tui::ProgramOptions po;
  po.input_fd = ::fileno(Or(opts.StdinReader, stdin));
  po.output_fd = ::fileno(Or(opts.StdoutWriter, stdout));
  po.ctx = ui_ctx;
  po.modes.alt_screen = true;
  po.modes.hide_cursor = true;
  po.modes.bracketed_paste = true;
  // No mouse reporting: the terminal keeps its own selection and copy, and
  // PgUp/PgDn scroll the transcript.
  po.modes.mouse = false;
  errs::Status ran = run_program(model, po);
  // Cancel before waiting: the loop runs under ui_ctx, and without this the wait below could pass
  // with nothing telling it to stop.
  ui_cancel();

  // A UI that failed before the back end started has nothing to wait for.
  std::optional<int> code;
  if (started->load() || ran) {
    // Waits on the background context because ui_ctx has just been cancelled.
    auto r = done->RecvFor(kit::Context::Background(), kBackendWait);
    if (r.ok()) code = *r.value;
  }
  sink->HandOver();
  // The back end's own exit code takes precedence over how the UI ended.
  if (code) return *code;
  // When the caller's context was cancelled, a UI error is expected and stays unprinted; the
  // status alone reports it.
  if (!ran && !ctx.Done()) {
    terminal_err->Write("pelmo TUI error: " + ran.error().Text() + "\n");
  }
  // The writers stay open: a back end that did not finish in time may still
  // write through them (to the terminal, after the hand-over).
  return repl::kInterrupted;
}

}  // namespace pelmo::tuiapp
