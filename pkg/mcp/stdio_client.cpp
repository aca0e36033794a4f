// The client of a tool server that runs as our child process and speaks
// JSON-RPC, one message per line, on its standard input and output.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/jsonrpc/child.h"
#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/tool_cache.h"
#include "pkg/mcp/wire.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"

namespace pelmo::mcp {

namespace {

using std::chrono::milliseconds;

// The answers every MCP client owes the server's own requests: "ping" gets an
// empty result; the router answers every other method with -32601.
void InstallServerRequestHandlers(jsonrpc::Router& router) {
  router.Handle("ping", [](const kit::Context&, const nlohmann::json&, nlohmann::json& result)
                    -> std::optional<jsonrpc::HandlerError> {
    result = nlohmann::json::object();
    return std::nullopt;
  });
  // Progress, log messages, list changes: nothing here acts on them.
  router.HandleOtherNotifications([](const kit::Context&, const std::string&, const nlohmann::json&) {});
}

using ServerProcess = jsonrpc::ChildPeer;

errs::Result<std::shared_ptr<ServerProcess>> SpawnServer(const ServerSpec& spec, const ClientOptions& options) {
  platform::SpawnOptions so;
  so.argv.push_back(spec.command);
  so.argv.insert(so.argv.end(), spec.args.begin(), spec.args.end());
  so.env_overrides = spec.env;
  jsonrpc::ConnectionOptions co;
  co.max_line_bytes = options.max_line_bytes;
  co.requests = jsonrpc::RequestPolicy::kInOrder;  // only quick requests (ping) are served
  co.answer_bad_lines = false;
  // A line past the bound is a broken server, not one odd message: what
  // follows it, if it ever ends, cannot be trusted to start a new message.
  co.end_on_long_line = true;
  return jsonrpc::ChildPeer::Spawn(std::move(so), co, InstallServerRequestHandlers);
}

// "64 MiB", or "1500 bytes" for a bound that is no whole number of MiB.
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

class StdioClient final : public Client {
 public:
  StdioClient(ServerSpec spec, std::string cache_dir, std::vector<Tool> tools, ClientOptions options)
      : spec_(std::move(spec)), cache_dir_(std::move(cache_dir)), options_(options), tools_(std::move(tools)) {}
  ~StdioClient() override { Close(); }

  errs::Status EnsureConnected(const kit::Context& ctx, std::shared_ptr<ServerProcess>* out);

  errs::Result<CallResult> CallTool(const kit::Context& ctx, std::string_view tool_name,
                                    std::string_view arguments) override {
    std::shared_ptr<ServerProcess> proc;
    if (auto ok = EnsureConnected(ctx, &proc); !ok) return errs::Fail(ok.error());
    return CallToolVia(ctx, spec_, tool_name, arguments,
                       [&](const kit::Context& call_ctx, std::string params) {
                         return Call(call_ctx, proc, "tools/call", std::move(params));
                       });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::shared_ptr<ServerProcess> proc;
    {
      std::lock_guard lock(state_mu_);
      proc = std::move(proc_);
    }
    if (proc) {
      log::Debug(kit::Context::Background(), "mcp.server_closing", "server", spec_.name, "pid",
                 static_cast<int64_t>(proc->pid()));
      proc->Stop(options_.close_grace);
    }
  }

  std::string ServerName() const override { return spec_.name; }
  std::string ServerVersion() const override {
    std::lock_guard lock(state_mu_);
    return server_version_;
  }
  std::vector<Tool> Tools() const override {
    std::lock_guard lock(state_mu_);
    return tools_;
  }
  const ServerSpec& Spec() const override { return spec_; }
  bool Connected() const override {
    std::lock_guard lock(state_mu_);
    return connected_ && proc_ && !proc_->Gone() && !closed_.load();
  }

 private:
  std::string Prefix(std::string_view what) const { return fmt::format("mcp[{}]: {}", spec_.name, what); }

  // Sends one request and waits for its answer (the raw result).
  errs::Result<std::string> Call(const kit::Context& ctx, const std::shared_ptr<ServerProcess>& proc,
                                 std::string_view method, std::string params) {
    if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
    auto reply = proc->conn().Request(ctx, method, std::move(params));
    if (!reply) {
      if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
      if (errs::Is(reply.error(), jsonrpc::kLineTooLong)) {
        // Dealt with like a crash: the process goes now (it may be blocked
        // writing the rest of its line), the next call starts a new one.
        proc->Stop(milliseconds(0));
        return errs::Fail(errs::Errorf("mcp[{}]: server sent a line over {}", spec_.name,
                                       SizeText(options_.max_line_bytes)));
      }
      if (proc->Gone() || errs::Is(reply.error(), jsonrpc::kPeerClosed) ||
          errs::Is(reply.error(), jsonrpc::kConnectionClosed)) {
        return errs::Fail(errs::Errorf("mcp[{}]: {}: server exited ({})", spec_.name, method,
                                       proc->ExitText(milliseconds(2000))));
      }
      // The connection's own "jsonrpc: call <method>" prefix says less than ours.
      const errs::Error* cause = reply.error().Unwrap();
      return errs::Fail(errs::Error::Wrap(Prefix(method), cause ? *cause : reply.error()));
    }
    if (reply->error) {
      return errs::Fail(errs::Errorf("mcp[{}]: {}: {} (code {})", spec_.name, method, reply->error->message,
                                     reply->error->code));
    }
    return std::move(reply->result);
  }

  // Ends a start-up for good: later calls fail with kClientClosed.
  errs::Error FailConnect(const std::shared_ptr<ServerProcess>& proc, errs::Error err) {
    closed_.store(true);
    {
      std::lock_guard lock(state_mu_);
      proc_.reset();
    }
    proc->Stop(milliseconds(0));
    return err;
  }

  const ServerSpec spec_;
  const std::string cache_dir_;
  const ClientOptions options_;

  std::mutex connect_mu_;  // serialises start-ups
  std::atomic<bool> closed_{false};

  mutable std::mutex state_mu_;  // guards what follows
  std::shared_ptr<ServerProcess> proc_;
  bool connected_ = false;
  std::vector<Tool> tools_;
  std::string server_version_;
};

errs::Status StdioClient::EnsureConnected(const kit::Context& ctx, std::shared_ptr<ServerProcess>* out) {
  std::lock_guard connect_lock(connect_mu_);
  if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
  std::shared_ptr<ServerProcess> old;
  {
    std::lock_guard lock(state_mu_);
    if (connected_ && proc_ && !proc_->Gone()) {
      *out = proc_;
      return {};
    }
    old = std::move(proc_);
    connected_ = false;
  }
  if (old) {
    // The server died since the last call: this call starts it again (once).
    log::Info(ctx, "mcp.server_restart", "server", spec_.name, "previous", old->ExitText(milliseconds(0)));
    old->Stop(milliseconds(0));
    old.reset();
  }

  auto spawned = SpawnServer(spec_, options_);
  if (!spawned) return errs::Fail(errs::Error::Wrap(fmt::format("mcp[{}]: start {}", spec_.name, spec_.command), spawned.error()));
  std::shared_ptr<ServerProcess> proc = std::move(*spawned);
  {
    std::lock_guard lock(state_mu_);
    // A Close that came meanwhile found nothing to stop.
    if (closed_.load()) {
      proc->Stop(milliseconds(0));
      return errs::Fail(errs::Error::Of(kClientClosed));
    }
    proc_ = proc;
  }
  log::Debug(ctx, "mcp.server_started", "server", spec_.name, "pid", static_cast<int64_t>(proc->pid()));

  // Handshake.
  std::string init_result;
  {
    auto [hctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
    auto r = Call(hctx, proc, "initialize", InitializeParams(kStdioProtocolVersion));
    cancel();
    if (!r) return errs::Fail(FailConnect(proc, r.error()));
    init_result = std::move(*r);
  }
  InitializeInfo info = DecodeInitialize(init_result);
  {
    std::lock_guard lock(state_mu_);
    server_version_ = info.server_version;
  }
  if (auto n = proc->conn().NotifyRaw("notifications/initialized", "{}"); !n) {
    return errs::Fail(FailConnect(proc, errs::Error::Wrap(Prefix("write notifications/initialized"), n.error())));
  }

  // Tool listing.
  std::vector<Tool> held;
  {
    std::lock_guard lock(state_mu_);
    held = tools_;
  }
  errs::Result<std::vector<Tool>> listed = [&]() {
    auto [lctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
    auto all = ListAllTools(spec_.name, [&](std::string params) { return Call(lctx, proc, "tools/list", std::move(params)); });
    cancel();
    return all;
  }();
  if (!listed) {
    if (held.empty() || closed_.load()) return errs::Fail(FailConnect(proc, listed.error()));
    // The cached list stands in; the server runs all the same.
    log::Debug(ctx, "mcp.list_failed_cached_kept", "server", spec_.name, "err", listed.error());
  } else {
    if (!held.empty() && !cache_dir_.empty()) {
      bool differ = held.size() != listed->size();
      for (const auto& t : *listed) {
        if (differ) break;
        differ = std::none_of(held.begin(), held.end(), [&](const Tool& h) { return h.name == t.name; });
      }
      if (differ) (void)SaveCachedTools(cache_dir_, *listed, spec_);
    }
    std::lock_guard lock(state_mu_);
    tools_ = std::move(*listed);
  }
  std::lock_guard lock(state_mu_);
  connected_ = true;
  *out = proc;
  return {};
}

}  // namespace

errs::Result<std::shared_ptr<Client>> Start(const kit::Context& ctx, const ServerSpec& spec,
                                            const ClientOptions& options) {
  if (spec.command.empty()) return errs::Fail(errs::Errorf("mcp[{}]: command required", spec.name));
  platform::IgnoreWriteSignals();
  auto client = std::make_shared<StdioClient>(spec, "", std::vector<Tool>{}, options);
  std::shared_ptr<ServerProcess> proc;
  if (auto ok = client->EnsureConnected(ctx, &proc); !ok) {
    client->Close();
    return errs::Fail(ok.error());
  }
  return std::shared_ptr<Client>(std::move(client));
}

std::shared_ptr<Client> NewLazy(const ServerSpec& spec, std::string cache_dir, std::vector<Tool> cached_tools,
                                const ClientOptions& options) {
  platform::IgnoreWriteSignals();
  return std::make_shared<StdioClient>(spec, std::move(cache_dir), std::move(cached_tools), options);
}

}  // namespace pelmo::mcp
