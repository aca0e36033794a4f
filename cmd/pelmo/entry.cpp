#include "cmd/pelmo/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/pelmo/cmdline.h"
#include "internal/transport/cli/console_log_writer.h"
#include "cmd/pelmo/pprof.h"
#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/config/template.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/oneshot/oneshot.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/system.h"
#include "pkg/selfupdate/cleanup.h"
#include "pkg/termout/writer.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::entry {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRootLong =
    "pelmo is a single-binary LLM agent supporting multiple LLM providers\n(OpenAI-compatible, Anthropic) and "
    "multiple front-ends.\n\nDefault action (no subcommand): launch the interactive REPL (formerly 'cli').\nUse "
    "'-p \"...\"' for one-shot, or a subcommand for ACP / HTTP server.\n\nRun 'pelmo <subcommand> --help' for "
    "details.";
constexpr const char* kCLILong =
    "Start the interactive REPL.\n\nSince the REPL is now the default when no subcommand is given,\n'pelmo' and "
    "'pelmo cli' do exactly the same thing. The 'cli'\nsubcommand remains for scripts and muscle memory.\n\nSlash "
    "commands inside the REPL: /help /exit /clear /model /mode /state\n/sessions /resume /load.";
constexpr const char* kServeLong =
    "Start an HTTP server that exposes the agent over JSON / Server-Sent Events.\n\nEndpoints:\n  GET  /v1/health    "
    "     liveness + default model/provider\n  GET  /v1/models         list configured providers + models\n  POST "
    "/v1/agent/run      run one prompt; SSE stream of agent events\n\nEvery request must carry \"Authorization: Bearer "
    "<token>\". The token is printed at start and kept in\n<state dir>/serve-<port>.token (~/.pelmo by default, mode "
    "0600) while the server runs;\nset your own as token under [serve] in your own config.toml (only then may\n--addr "
    "be off loopback).\n\nEach /v1/agent/run is a fresh session — nothing carries over between requests and\nno "
    "session file is written (its turns still go into the history index).\nMulti-turn HTTP sessions are second-stage "
    "work.";
constexpr const char* kUpgradeLong =
    "检查版本清单，若本平台有更新则下载校验并原地替换 pelmo 及同目录的\nmnemor、tessmux、workloom（升级包里有的），先试运行新版本（pelmo version）：能启动才算升级完成并重启进入新版本，否则恢复原来的程序。旧的可执行文件会在下次启动时清理。"
    "\n\n  pelmo upgrade              # 有新版则升级并重启\n  pelmo upgrade --check      # 只检查，不下载不替换\n  pelmo "
    "upgrade --force      # 即使版本相同也重新下载替换\n  pelmo upgrade --no-restart # 升级替换但不自动重启";

// The parsed flag values: filled by the parser before any command runs and
// read by the start-up helpers; nothing changes them afterwards.
struct Flags {
  std::string config, config_dir, log_level, model, provider, mode, agent;
  bool no_color = false, verbose_logs = false, tui = false;
  std::string prompt, resume, addr;
  bool force = false, no_restart = false, check = false;
  std::string manifest_url;
};

std::string VersionOrDev(const BuildFacts& b) { return b.Version.empty() ? "dev" : b.Version; }

// A front end that this build does not have yet: a clear error instead of a
// silent no-op.
errs::Error Unavailable(const std::string& what) {
  return errs::Errorf("{} is not available in this build yet", what);
}

class Runner {
 public:
  explicit Runner(Env env) : env_(std::move(env)), err_(termout::TextWriter::ForFile(env_.err)) {}

  int Run(const std::vector<std::string>& args) {
    auto root = BuildTree();
    auto st = root->Execute(args, env_.out);
    std::fflush(env_.out);
    if (exit_code_ != 0) return exit_code_;
    if (!st) {
      err_->Write("错误：" + st.error().Text() + "\n");
      return 1;
    }
    return 0;
  }

 private:
  std::unique_ptr<cmdline::Command> BuildTree() {
    auto root = std::make_unique<cmdline::Command>(
        "pelmo", "A single-binary LLM agent for the terminal: chat, edit files, run commands", kRootLong);
    Flags& f = flags_;
    root->AddTextFlag("config", 0, &f.config, "", "explicit config file path (overrides layered loading)", true);
    root->AddTextFlag("config-dir", 0, &f.config_dir, "",
                      "override user state dir (defaults to ~/.pelmo; also honors PELMO_CONFIG_DIR env var): your "
                      "config, sessions, memory and logs, private to your account (not to be shared with other "
                      "users)",
                      true);
    root->AddTextFlag("log-level", 0, &f.log_level, "", "log level: debug|info|warn|error (default info)", true);
    root->AddBoolFlag("no-color", 0, &f.no_color, "disable colored output", true);
    root->AddBoolFlag("verbose-logs", 0, &f.verbose_logs,
                      "show internal structured logs in the CLI output area (file-only by default)", true);
    root->AddBoolFlag("tui", 0, &f.tui, "force the managed terminal UI (for PTY wrappers that fail terminal detection)",
                      true);
    root->AddTextFlag("model", 0, &f.model, "", "override default model", true);
    root->AddTextFlag("provider", 0, &f.provider, "", "override default provider name", true);
    root->AddTextFlag("mode", 0, &f.mode, "", "agent mode: primary|primary-bypass|worker|plan", true);
    root->AddTextFlag("agent", 0, &f.agent, "",
                      "agent profile id under agents/<id>/ (empty = default; invalid id silently falls back to "
                      "default + logs)",
                      true);
    root->AddTextFlag("prompt", 'p', &f.prompt, "", "one-shot prompt to execute");
    root->AddTextFlag("resume", 0, &f.resume, "", "resume session by id/prefix; bare --resume picks the most recent")
        .no_opt_default = kLastSession;
    root->SetPersistentPreRun([this](cmdline::Command&) { return PreRun(); });
    root->SetRun([this](cmdline::Command&, const std::vector<std::string>&) { return DefaultAction(); });

    auto acp = std::make_unique<cmdline::Command>("acp", "Run as an Agent Client Protocol server (stdio JSON-RPC)");
    acp->SetRun([this](cmdline::Command&, const std::vector<std::string>&) { return RunACP(); });
    root->AddCommand(std::move(acp));

    auto cli = std::make_unique<cmdline::Command>(
        "cli", "Interactive REPL (alias of the default action; kept for explicitness)", kCLILong);
    cli->AddTextFlag("resume", 0, &f.resume, "", "resume session by id (or prefix); bare --resume picks the most recent")
        .no_opt_default = kLastSession;
    cli->SetRun([this](cmdline::Command&, const std::vector<std::string>&) { return RunREPL(); });
    root->AddCommand(std::move(cli));

    auto serve = std::make_unique<cmdline::Command>("serve", "Run as an HTTP REST/SSE server", kServeLong);
    serve->AddTextFlag("addr", 0, &f.addr, "127.0.0.1:8080", "listen address (host:port)");
    serve->SetRun([this](cmdline::Command&, const std::vector<std::string>&) { return RunServe(); });
    root->AddCommand(std::move(serve));

    auto mcp = std::make_unique<cmdline::Command>("mcp", "Run as an MCP server (not yet implemented; reserved)");
    mcp->SetRun([](cmdline::Command&, const std::vector<std::string>&) -> errs::Status {
      return errs::Fail("mcp server is reserved for second-stage");
    });
    root->AddCommand(std::move(mcp));

    auto version = std::make_unique<cmdline::Command>("version", "Print version information");
    version->SetRun([this](cmdline::Command&, const std::vector<std::string>&) -> errs::Status {
      std::fputs(VersionText(env_.build).c_str(), env_.out);
      return {};
    });
    root->AddCommand(std::move(version));

    auto upgrade = std::make_unique<cmdline::Command>("upgrade", "自升级到最新版本（下载→校验→替换→重启）", kUpgradeLong);
    upgrade->AddBoolFlag("force", 0, &f.force, "即使版本相同也重新下载替换");
    upgrade->AddBoolFlag("no-restart", 0, &f.no_restart, "升级替换后不自动重启");
    upgrade->AddBoolFlag("check", 0, &f.check, "只检查是否有新版本，不下载不替换");
    upgrade->AddTextFlag("manifest-url", 0, &f.manifest_url, "", "升级清单地址（代替配置里的 upgrade.manifest_url）");
    upgrade->SetRun([this](cmdline::Command&, const std::vector<std::string>&) { return RunUpgrade(); });
    root->AddCommand(std::move(upgrade));
    return root;
  }

  errs::Status PreRun() {
    if (!flags_.config_dir.empty()) {
      platform::SetUserConfigDir(flags_.config_dir);
    } else if (const char* d = std::getenv("PELMO_CONFIG_DIR"); d != nullptr && *d != '\0') {
      platform::SetUserConfigDir(d);
    }
    if (auto exe = platform::ExecutablePath()) selfupdate::CleanupStale(*exe);
    return {};
  }

  errs::Status DefaultAction() {
    if (flags_.tui && !flags_.prompt.empty()) return errs::Fail("--tui cannot be combined with --prompt");
    if (flags_.tui) return RunREPL();
    if (!flags_.prompt.empty() || HasStdinPipe(env_.in_fd)) return RunOneshot();
    return RunREPL();
  }

  errs::Result<config::Config> LoadConfig() {
    if (flags_.config.empty()) {
      std::string path = (fs::path(platform::UserConfigDir()) / "config.toml").string();
      auto wrote = config::EnsureUserConfigFile(path);
      if (!wrote) {
        err_->Write(fmt::format("[warn] 无法生成默认配置 {}: {}\n", path, wrote.error().Text()));
      } else if (*wrote) {
        err_->Write(fmt::format("[pelmo] 已生成默认配置 {}（含免费网关，可直接编辑；删掉即恢复默认）\n", path));
      }
    }
    auto cfg = config::Load("", flags_.config, false, false);
    if (!cfg) return cfg;
    if (!flags_.model.empty()) cfg->agent.default_model = flags_.model;
    if (!flags_.provider.empty()) cfg->agent.default_provider = flags_.provider;
    if (!flags_.log_level.empty()) cfg->log.level = flags_.log_level;
    if (flags_.no_color) cfg->log.color = false;
    return cfg;
  }

  // The configuration's warnings as lines for the user: a typo named at
  // every start, never silent.
  static std::vector<std::string> Warnings(const config::Config& cfg) {
    std::vector<std::string> lines;
    for (const std::string& w : cfg.warnings) lines.push_back("[warn] " + w);
    return lines;
  }

  // For a command without a front end of its own to show them.
  void Say(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) err_->Write(line + "\n");
  }

  void InitLoggingTo(const config::Config& cfg, log::Writer writer) {
    auto logger = log::Init(log::ParseLevel(cfg.log.level), cfg.log.path, cfg.log.console, cfg.log.color,
                            std::move(writer));
    if (!logger) err_->Write("warning: log init failed: " + logger.error().Text() + "\n");
  }

  // A context that the interrupt and terminate signals cancel. The handlers
  // stay installed, so a later signal does not end the process by its
  // default effect; the front end ends it by reacting to the context.
  std::pair<kit::Context, kit::CancelFunc> CancelOnSignal() {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    platform::WatchSignals(ctx, [cancel = cancel](int) { cancel(); });
    return {ctx, cancel};
  }

  void StartupSelfUpdate(const kit::Context& ctx, const config::Config& cfg) {
    if (!env_.frontends.startup_maintenance) return;
    SelfUpdateOptions opts;
    opts.ManifestURL = cfg.upgrade.manifest_url;
    opts.CurrentVersion = env_.build.Version;
    opts.Logf = [](const std::string& msg) { log::Info(kit::Context::Background(), "selfupdate", "msg", msg); };
    auto maintenance = env_.frontends.startup_maintenance;
    bool auto_check = cfg.upgrade.AutoCheckEnabled();
    // Never waited for: the check must never hold up the command nor its
    // exit (a slow network); the process ending ends it, and it owns what it
    // touches. Its group lives as long as the process for that reason.
    // One check per command, so unbounded: a bound would hold up a second
    // command run in the same process.
    static auto* checks =
        new kit::TaskGroup(kit::TaskGroup::Options{.limit = 0, .name = "startup maintenance", .starter = {}});
    auto started = checks->Start([maintenance, ctx, auto_check, opts] { maintenance(ctx, auto_check, opts); });
    if (!started) log::Warn(ctx, "selfupdate.not_started", "err", started.error());
  }

  void LogStartupBanner(const kit::Context& ctx, const std::string& mode, const std::string& cwd) {
    std::string exe = platform::ExecutablePath().value_or(std::string());
    std::string mtime;
    int64_t size = 0;
    struct stat st {};
    if (!exe.empty() && ::stat(exe.c_str(), &st) == 0) {
      auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      mtime = textutil::FormatRFC3339(tp);
      size = st.st_size;
    }
    log::Info(ctx, "agent.startup", "mode", mode, "cwd", cwd, "version", VersionOrDev(env_.build), "commit",
              env_.build.Commit, "built", env_.build.BuildTime, "binary", exe, "bin_mtime", mtime, "bin_size", size,
              "pid", static_cast<int64_t>(::getpid()));
  }

  static std::string Cwd() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
  }

  // Ends the process with a front end's non-zero status at once.
  errs::Status Finish(int status) {
    exit_code_ = status;
    return {};
  }

  // What the REPL and one-shot mode both take from the command line and the
  // process.
  void FillSessionSettings(FrontEndOptions& o, const config::Config& cfg, const std::string& cwd) const {
    o.Cfg = &cfg;
    o.Cwd = cwd;
    o.Provider = flags_.provider;
    o.Model = flags_.model;
    o.Mode = flags_.mode;
    o.AgentID = flags_.agent;
    o.StdinReader = env_.in;
    o.StdoutWriter = env_.out;
    o.StderrWriter = env_.err;
    o.NoColor = flags_.no_color;
  }

  errs::Status RunREPL() {
    auto cfg = LoadConfig();
    if (!cfg) return errs::Fail(errs::Error::Wrap("load config", cfg.error()));
    cfg->log.console = flags_.verbose_logs;
    std::shared_ptr<cli::ConsoleLogWriter> console;
    if (flags_.verbose_logs) console = cli::ConsoleLogWriter::New();
    InitLoggingTo(*cfg, console ? console->AsWriter() : log::Writer());
    auto [bg_ctx, bg_cancel] = kit::WithCancel(kit::Context::Background());
    StartupSelfUpdate(bg_ctx, *cfg);
    std::string cwd = Cwd();
    auto session = ResolveResume(flags_.resume, cwd, env_.sessions, env_.unreadable_sessions, env_.claim_session);
    if (!session) return errs::Fail(errs::Error::Wrap("resolve --resume", session.error()));
    if (!env_.frontends.repl) return errs::Fail(Unavailable("the interactive REPL"));
    auto [ctx, cancel] = CancelOnSignal();
    FrontEndOptions o;
    FillSessionSettings(o, *cfg, cwd);
    o.Notices = Warnings(*cfg);
    if (!session->passed_over.empty()) {
      o.Notices.push_back(fmt::format("[session] {}; resuming {}, the most recent one free",
                                      fmt::join(session->passed_over, "; "), session->id));
    }
    o.SessionID = session->id;
    o.SessionHold = std::move(session->hold);
    o.Version = env_.build.Version;
    o.ForceTUI = flags_.tui;
    o.VerboseUsage = true;
    o.ConsoleLogs = console;
    int status = env_.frontends.repl(ctx, o);
    cancel();
    bg_cancel();
    return status != 0 ? Finish(status) : errs::Status{};
  }

  errs::Status RunOneshot() {
    // A one-shot run keeps no session: answering from a fresh context while
    // the user named a session to continue would look like that session's
    // answer. Refused before anything is loaded or sent.
    if (!flags_.resume.empty()) {
      err_->Write(
          "error: --resume cannot be used in one-shot mode (-p or piped input): a one-shot run keeps no session to "
          "continue; to continue one, run pelmo cli --resume[=ID] (it reads piped input as lines typed at its "
          "prompt)\n");
      return Finish(oneshot::kBadStart);
    }
    auto cfg = LoadConfig();
    if (!cfg) return errs::Fail(errs::Error::Wrap("load config", cfg.error()));
    InitLoggingTo(*cfg, log::Writer());
    std::string cwd = Cwd();
    if (!env_.frontends.oneshot) return errs::Fail(Unavailable("one-shot mode"));
    auto [ctx, cancel] = CancelOnSignal();
    FrontEndOptions o;
    FillSessionSettings(o, *cfg, cwd);
    o.Prompt = flags_.prompt;
    o.HasStdinPipe = HasStdinPipe(env_.in_fd);
    o.Notices = Warnings(*cfg);
    int status = env_.frontends.oneshot(ctx, o);
    cancel();
    return status != 0 ? Finish(status) : errs::Status{};
  }

  errs::Status RunServe() {
    auto cfg = LoadConfig();
    if (!cfg) return errs::Fail(errs::Error::Wrap("load config", cfg.error()));
    Say(Warnings(*cfg));
    InitLoggingTo(*cfg, log::Writer());
    auto [ctx, cancel] = CancelOnSignal();
    StartupSelfUpdate(ctx, *cfg);
    std::string cwd = Cwd();
    if (!env_.frontends.serve) {
      cancel();
      return errs::Fail(Unavailable("the HTTP API (serve)"));
    }
    auto st = env_.frontends.serve(ctx, *cfg, cwd, flags_.addr);
    cancel();
    if (!st && (errs::Is(st.error(), errs::kCanceled) || errs::Is(st.error(), errs::kDeadlineExceeded))) return {};
    return st;
  }

  // Standard error becomes <project state dir>/stderr.log, since standard
  // output carries the protocol. Gives false when the file cannot be opened.
  bool RedirectStderr(const config::Config& cfg) {
    fs::path dir = cfg.project_dir;
    if (!platform::EnsureDir(dir.string(), 0700)) return false;
    // Through Env, on the state folder's own descriptor: a .pelmo that is a
    // link was passed over, and nothing outside is re-moded.
    (void)platform::RealEnv().SetMode(dir.string(), 0700);
    // Under the project folder: a planted link or FIFO at the name is
    // refused, never appended through.
    platform::UniqueFd fd;
    if (!platform::RealEnv().OpenForAppend((dir / "stderr.log").string(), 0600, fd)) return false;
    std::fflush(env_.err);
    return ::dup2(fd.get(), STDERR_FILENO) >= 0;
  }

  errs::Status RunACP() {
    auto cfg = LoadConfig();
    if (!cfg) return errs::Fail(errs::Error::Wrap("load config", cfg.error()));
    // Where the editor may show what the server says before it starts;
    // the log, below, is where they stay.
    Say(Warnings(*cfg));
    std::string cwd = Cwd();
    bool redirected = RedirectStderr(*cfg);
    auto logger = log::Init(log::ParseLevel(cfg->log.level), cfg->log.path, true, false, log::Writer::Fd(STDERR_FILENO));
    if (!logger && redirected) err_->Write("warning: log init failed: " + logger.error().Text() + "\n");
    auto [ctx, cancel] = CancelOnSignal();
    LogStartupBanner(ctx, "acp", cwd);
    // Standard error is the server's log file now (stderr.log, beside the
    // JSON log): the warnings are read there, not on an editor's pipe.
    for (const std::string& w : cfg->warnings) log::Warn(ctx, "config.warning", "warning", w);
    StartupSelfUpdate(ctx, *cfg);
    StartProfiling(ctx, ProfilingBasePort(std::getenv("PELMO_DEBUG_PPROF")));
    if (!env_.frontends.acp) {
      cancel();
      return errs::Fail(Unavailable("the Agent Client Protocol server (acp)"));
    }
    auto server = env_.frontends.acp(env_.in, env_.out, *cfg, cwd, env_.build.Version);
    if (!server) {
      cancel();
      return errs::Fail(server.error());
    }
    ACPServer* srv = server->get();
    log::Default()->SetErrorNotify([srv](std::string_view event) { srv->BroadcastError(std::string(event)); });
    auto st = (*server)->Serve(ctx);
    // The server goes away with this function; later error records must not
    // reach it.
    log::Default()->SetErrorNotify(nullptr);
    cancel();
    // Only the cancellation itself counts as a clean end, not an error that wraps it.
    if (!st && st.error().sentinel() == &errs::kCanceled) return {};
    return st;
  }

  errs::Status RunUpgrade() {
    // The restarted copy after an upgrade only says where it is.
    if (const char* child = std::getenv("PELMO_UPGRADE_RESTART_CHILD"); child != nullptr && std::strcmp(child, "1") == 0) {
      std::fprintf(env_.out, "已进入升级后的新版本 %s\n", VersionOrDev(env_.build).c_str());
      return {};
    }
    auto cfg = LoadConfig();  // a broken configuration must not block an update that may fix it
    if (cfg) Say(Warnings(*cfg));
    if (!env_.frontends.upgrade) return errs::Fail(Unavailable("self-update (upgrade)"));
    auto [ctx, cancel] = CancelOnSignal();
    UpgradeRequest r;
    // The user's own: a project's config.toml never sets the address.
    r.ManifestURL = !flags_.manifest_url.empty() ? flags_.manifest_url
                    : cfg                        ? cfg->upgrade.manifest_url
                                                 : std::string();
    r.CurrentVersion = env_.build.Version;
    r.Force = flags_.force;
    r.Check = flags_.check;
    r.NoRestart = flags_.no_restart;
    r.Stdout = env_.out;
    r.Stderr = env_.err;
    auto st = env_.frontends.upgrade(ctx, r);
    cancel();
    return st;
  }

  Env env_;
  // Every line for the user's terminal goes through it: errors and warnings
  // name what a project's config.toml or a server put there.
  std::shared_ptr<termout::TextWriter> err_;
  Flags flags_;
  int exit_code_ = 0;
};

}  // namespace

namespace {

// "session file P cannot be read (R); moved aside to M", one per file.
std::string DescribeUnreadable(const std::vector<UnreadableSession>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += "; ";
    out += fmt::format("session file {} cannot be read ({}); ", f.path, f.reason);
    out += f.moved_to.empty() ? "it could not be moved aside: " + f.move_error : "moved aside to " + f.moved_to;
  }
  return out;
}

}  // namespace

errs::Result<Resumed> ResolveResume(const std::string& value, const std::string& cwd, const SessionLister& sessions,
                                    const UnreadableSetAside& unreadable, const SessionClaimer& claim) {
  if (value.empty()) return Resumed{};
  std::vector<std::string> ids;
  if (sessions) {
    auto listed = sessions(cwd);
    if (!listed) return errs::Fail(listed.error());
    ids = std::move(*listed);
  }
  // Files the list leaves out are looked at only when they decide the
  // outcome, and then named: "no such session" for a file that is there but
  // damaged would send the user looking in the wrong place.
  auto set_aside = [&](const std::string& id, bool exact) {
    return unreadable ? unreadable(cwd, id, exact) : std::vector<UnreadableSession>{};
  };
  auto held = [&](const std::string& id) { return claim ? claim(cwd, id) : SessionClaim{}; };
  if (value == kLastSession) {
    Resumed r;
    for (const auto& id : ids) {
      SessionClaim c = held(id);
      if (!c.held_elsewhere.empty()) {
        r.passed_over.push_back(std::move(c.held_elsewhere));
        continue;
      }
      r.id = id;
      r.hold = std::move(c.hold);
      return r;
    }
    if (!r.passed_over.empty()) {
      return errs::Fail(fmt::format("no sessions to resume in this project: {}", fmt::join(r.passed_over, "; ")));
    }
    auto damaged = set_aside("", false);
    if (damaged.empty()) return errs::Fail("no sessions to resume in this project");
    return errs::Fail("no sessions to resume in this project; " + DescribeUnreadable(damaged));
  }
  // The one session the value names, held: an explicit id open in another
  // process is refused, never swapped for another.
  auto named = [&](const std::string& id) -> errs::Result<Resumed> {
    SessionClaim c = held(id);
    if (!c.held_elsewhere.empty()) {
      return errs::Fail(fmt::format("--resume {}: {}{}", textutil::Quote(value), c.held_elsewhere, c.how_to_free));
    }
    return Resumed{id, std::move(c.hold), {}};
  };
  std::vector<std::string> matches;
  for (const auto& id : ids) {
    if (id == value) return named(id);
    if (id.rfind(value, 0) == 0) matches.push_back(id);
  }
  // The id named exactly is that file, even when readable ids begin with it.
  if (auto damaged = set_aside(value, true); !damaged.empty()) {
    return errs::Fail(fmt::format("--resume {}: {}", textutil::Quote(value), DescribeUnreadable(damaged)));
  }
  if (matches.size() == 1) return named(matches.front());
  if (matches.empty()) {
    if (auto damaged = set_aside(value, false); !damaged.empty()) {
      return errs::Fail(fmt::format("--resume {}: {}", textutil::Quote(value), DescribeUnreadable(damaged)));
    }
    // Sessions are kept per working folder; the usual cause is a start
    // from another folder than the session's.
    if (cwd.empty()) return errs::Fail(fmt::format("--resume {}: no such session", textutil::Quote(value)));
    return errs::Fail(fmt::format(
        "--resume {}: no such session in {} (a session is resumed from the folder it was started in)",
        textutil::Quote(value), cwd));
  }
  std::string list = "[";
  for (size_t i = 0; i < matches.size(); ++i) list += (i ? " " : "") + matches[i];
  list += "]";
  return errs::Fail(fmt::format("--resume {} is ambiguous: {}", textutil::Quote(value), list));
}

std::string VersionText(const BuildFacts& b) {
  std::string out = "pelmo " + VersionOrDev(b) + "\n";
  if (!b.Commit.empty()) out += "commit: " + b.Commit + "\n";
  if (!b.BuildTime.empty()) out += "built:  " + b.BuildTime + "\n";
  return out;
}

bool HasStdinPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

int Main(const std::vector<std::string>& args, Env env) {
  platform::IgnoreWriteSignals();
  Runner runner(std::move(env));
  return runner.Run(args);
}

}  // namespace pelmo::entry
