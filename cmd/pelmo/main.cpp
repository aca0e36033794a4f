// pelmo: a terminal LLM agent. main() is the composition root of the
// program: it hands the entry the front ends this build links.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/pelmo/entry.h"
#include "pkg/acp/server.h"
#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/dashboard/dashboard.h"
#include "pkg/httpapi/httpapi.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/oneshot/oneshot.h"
#include "pkg/repl/repl.h"
#include "pkg/tuiapp/run.h"
#include "pkg/session/session.h"
#include "pkg/selfupdate/apply.h"
#include "pkg/selfupdate/command.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/system.h"

namespace {

int RunREPL(const pelmo::kit::Context& ctx, const pelmo::entry::FrontEndOptions& in) {
  return pelmo::tuiapp::Run(ctx, pelmo::repl::Options(in));
}

int RunOneshot(const pelmo::kit::Context& ctx, const pelmo::entry::FrontEndOptions& in) {
  return pelmo::oneshot::Run(ctx, in);
}

// The Agent Client Protocol front end over the process's standard streams.
class ACPFrontEnd final : public pelmo::entry::ACPServer {
 public:
  explicit ACPFrontEnd(std::unique_ptr<pelmo::acp::Server> s) : server_(std::move(s)) {}
  pelmo::errs::Status Serve(const pelmo::kit::Context& ctx) override { return server_->Serve(ctx); }
  void BroadcastError(const std::string& message) override { server_->BroadcastError(message); }

 private:
  std::unique_ptr<pelmo::acp::Server> server_;
};

pelmo::errs::Result<std::unique_ptr<pelmo::entry::ACPServer>> MakeACP(std::FILE* in, std::FILE* out,
                                                                      const pelmo::config::Config& cfg,
                                                                      const std::string& cwd,
                                                                      const std::string& version) {
  // The server owns its descriptors; the process keeps its own standard
  // streams (nothing else may write to standard output meanwhile).
  std::fflush(out);
  pelmo::platform::UniqueFd rfd(::dup(::fileno(in)));
  pelmo::platform::UniqueFd wfd(::dup(::fileno(out)));
  if (!rfd || !wfd) return pelmo::errs::Fail("acp: duplicate standard streams failed");
  pelmo::acp::ServerOptions opts;
  opts.agent_version = version;
  auto server = std::make_unique<pelmo::acp::Server>(std::move(rfd), std::move(wfd),
                                                     std::make_shared<pelmo::config::Config>(cfg), cwd, opts);
  return std::unique_ptr<pelmo::entry::ACPServer>(std::make_unique<ACPFrontEnd>(std::move(server)));
}

// The saved sessions of a working directory, newest first, straight from the
// session files (no bundle, no daemon).
pelmo::errs::Result<std::vector<std::string>> ListSessions(const std::string& cwd) {
  auto store = pelmo::compose::OpenSessionStore();
  auto list = store->List(cwd);
  if (!list) return pelmo::errs::Fail(list.error());
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.meta.session_id);
  return ids;
}

// Sets aside the session files --resume would have named but cannot read.
std::vector<pelmo::entry::UnreadableSession> SetAsideUnreadableSessions(const std::string& cwd,
                                                                         const std::string& id, bool exact) {
  auto store = pelmo::session::NewFileStore(pelmo::compose::SessionStoreRoot());
  const std::string want = id.empty() ? std::string() : pelmo::session::SanitizeID(id);
  auto files = store->SetAsideUnreadable(cwd, [&](std::string_view name) {
    return exact ? name == want : name.starts_with(want);
  });
  std::vector<pelmo::entry::UnreadableSession> out;
  for (auto& f : files) out.push_back({std::move(f.path), std::move(f.reason), std::move(f.moved_to), std::move(f.move_error)});
  return out;
}

// Holds a saved session for the REPL --resume is about to open it in.
pelmo::entry::SessionClaim ClaimResumedSession(const std::string& cwd, const std::string& id) {
  auto store = pelmo::session::NewFileStore(pelmo::compose::SessionStoreRoot());
  auto c = store->ClaimWriter(cwd, id);
  if (!c) return {};  // the REPL's own claim meets the same fault and says so
  if (c->held_elsewhere) {
    return {nullptr, pelmo::session::HeldElsewhereText(id, *c->held_elsewhere), pelmo::session::kHowToFreeASession};
  }
  return {std::move(c->hold), {}, {}};
}

pelmo::selfupdate::Options SelfUpdateOptions(const pelmo::entry::SelfUpdateOptions& in, const std::string& exe) {
  pelmo::selfupdate::Options o;
  o.ManifestURL = in.ManifestURL;
  o.CurrentVersion = in.CurrentVersion;
  o.Force = in.Force;
  o.Logf = in.Logf;
  o.Executable = exe;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // The servers of this process (the dashboard, serve, the profiling pages)
  // take their connection caps from this limit; the usual soft limit of
  // 1,024 is what another account's connections could exhaust.
  pelmo::platform::RaiseOpenFileLimit(pelmo::netkit::kDescriptorsForMaxConnections);
  // The process-wide table of chat provider types, before any session is built.
  pelmo::providers::RegisterAll();
  pelmo::entry::Env env;
  env.build = pelmo::entry::Build();
  env.frontends.repl = RunREPL;
  env.frontends.oneshot = RunOneshot;
  env.frontends.acp = MakeACP;
  env.frontends.serve = pelmo::httpapi::RunCommand;
  env.sessions = ListSessions;
  env.unreadable_sessions = SetAsideUnreadableSessions;
  env.claim_session = ClaimResumedSession;
  // Taken before anything runs: once an update has swapped the executable,
  // /proc/self/exe names the moved-aside old file.
  const std::string exe = pelmo::platform::ExecutablePath().value_or(std::string());
  env.frontends.startup_maintenance = [exe](const pelmo::kit::Context& ctx, bool auto_check,
                                            const pelmo::entry::SelfUpdateOptions& in) {
    pelmo::selfupdate::StartupMaintenance(ctx, auto_check, SelfUpdateOptions(in, exe));
  };
  env.frontends.upgrade = [exe, own = std::vector<std::string>(argv, argv + argc)](
                              const pelmo::kit::Context& ctx, const pelmo::entry::UpgradeRequest& r) {
    pelmo::selfupdate::CommandOptions o;
    o.update = SelfUpdateOptions({r.ManifestURL, r.CurrentVersion, r.Force, nullptr}, exe);
    o.Check = r.Check;
    o.NoRestart = r.NoRestart;
    o.Argv = own;
    o.Stdout = r.Stdout;
    o.Stderr = r.Stderr;
    return pelmo::selfupdate::RunCommand(ctx, o);
  };
  const int code = pelmo::entry::Main(std::vector<std::string>(argv + 1, argv + argc), std::move(env));
  // The dashboard runs until the end of the process; its requests end before
  // the process's statics go.
  (void)pelmo::dashboard::Global().Stop();
  return code;
}
