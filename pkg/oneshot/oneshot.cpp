#include "pkg/oneshot/oneshot.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/platform/terminal_line.h"
#include "pkg/render/render.h"
#include "pkg/sessionclient/client.h"
#include "pkg/termout/writer.h"

namespace pelmo::oneshot {

namespace {

// How long the end of the process waits for the turn's thread to let go.
constexpr auto kTurnThreadWait = std::chrono::seconds(10);

}  // namespace

std::string ComposePrompt(const std::string& prompt, std::string piped) {
  if (piped.empty()) return prompt;
  while (!piped.empty() && piped.back() == '\n') piped.pop_back();
  if (prompt.empty()) return piped;
  static constexpr std::string_view kOpen = "\n\n[stdin]\n";
  static constexpr std::string_view kClose = "\n[/stdin]";
  std::string head;
  head.reserve(prompt.size() + kOpen.size());
  head.append(prompt).append(kOpen);
  // The input's own buffer usually has room left from reading (it grew by
  // doubling): the prompt goes in front of the input there, and only an
  // input without room is copied into a new string.
  piped.reserve(head.size() + piped.size() + kClose.size());
  piped.insert(0, head);
  piped.append(kClose);
  return piped;
}

errs::Result<std::string> ReadAll(std::FILE* f) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(f)) {
      int e = errno;
      std::clearerr(f);
      return errs::Fail(fmt::format("read stdin: {}", std::strerror(e != 0 ? e : EIO)));
    }
    return out;
  }
}

int Run(const kit::Context& parent, const Options& opts) {
  auto out = termout::TextWriter::ForFile(opts.StdoutWriter ? opts.StdoutWriter : stdout, opts.NoColor);
  auto err = termout::TextWriter::ForFile(opts.StderrWriter ? opts.StderrWriter : stderr, opts.NoColor);
  for (const std::string& line : opts.Notices) err->Write(line + "\n");

  std::string prompt = opts.Prompt;
  if (opts.HasStdinPipe && opts.StdinReader != nullptr) {
    // A pipe that breaks part-way must not turn into a shorter prompt that
    // the model answers as if it were whole.
    auto piped = ReadAll(opts.StdinReader);
    if (!piped) {
      err->Write(fmt::format("error: {}\n", piped.error().Text()));
      return kBadStart;
    }
    prompt = ComposePrompt(prompt, std::move(*piped));
  }
  if (prompt.empty()) {
    err->Write("error: empty prompt (use -p \"...\" or pipe text into stdin)\n");
    return kBadStart;
  }

  const config::Config& cfg = *opts.Cfg;
  compose::SessionSpec spec;
  spec.provider = opts.Provider;
  spec.model = opts.Model;
  spec.mode = opts.Mode;
  spec.agent_id = opts.AgentID;
  spec.keep_session_file = false;  // one-shot turns are never written to a session file
  spec.single_turn = true;         // no next turn and no session file: nothing to ask the summary model for
  spec.build.daemon_binary = opts.DaemonBinary;
  auto built = compose::BuildSession(std::make_shared<config::Config>(cfg), opts.Cwd, std::move(spec));
  if (!built) {
    err->Write(fmt::format("error: {}\n", built.error().Text()));
    return kBadStart;
  }
  std::shared_ptr<compose::DefaultBundle> bundle = std::move(built->bundle);
  std::shared_ptr<agent::Agent> a = std::move(built->agent);

  auto [ctx, trace] = log::EnsureTrace(parent);
  log::Info(ctx, "oneshot.start", "model", opts.Model.empty() ? cfg.agent.default_model : opts.Model, "provider",
            opts.Provider.empty() ? cfg.agent.default_provider : opts.Provider);

  int status = kOK;
  // The turn takes the prompt: a large piped input is not kept here too.
  auto ch = a->Run(ctx, agent::Input{std::move(prompt)});
  if (!ch) {
    err->Write("\n[error] " + ch.error().Text() + "\n");
    status = kTurnFailed;
  } else {
    render::StreamOptions so;
    so.Out = out;
    so.ErrOut = err;
    so.ShowTools = a->ShowTools();
    so.ShowThink = a->ShowThink();
    so.VerboseUsage = true;
    // Standard output is the answer, often piped into another program: the
    // agent's notices (a failed call and its advice) are not part of it.
    so.NoticesToErrOut = true;
    auto res = render::Stream(*ch, so);
    if (auto e = ctx.Err(); e && errs::Is(*e, errs::kCanceled)) {
      status = kInterrupted;
    } else if (res.HadError) {
      status = kTurnFailed;
    }
  }
  // The shell's prompt, or anything written after this, starts on a line of
  // its own.
  platform::EndOpenLine(::fileno(opts.StdoutWriter ? opts.StdoutWriter : stdout));
  // Nothing the turn started may outlive the process's last step: the agent
  // lets go of its services, then the bundle ends its connections.
  auto [close_ctx, close_cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(5));
  a->Close(close_ctx);
  close_cancel();
  agent::IndexLoss lost = a->IndexLost();
  a.reset();
  agent::Agent::WaitTurnThreads(kTurnThreadWait);
  // What the history daemon could not store yet goes with the process: a
  // run that leaves unindexed turns behind says so, the answer given all
  // the same.
  const agent::KeptTurns kept = agent::KeptTurnsOf(bundle->session_client.get());
  lost += agent::KeptTurnsLost(bundle->session_client.get());
  bundle->Close();
  // No session file holds the turn either: the note says so.
  err->Write(agent::UnindexedAtExitNote(kept, lost, /*session_file=*/false));
  return status;
}

}  // namespace pelmo::oneshot
