// A harness for driving the ACP server over an in-memory socket pair: the
// test plays the editor, writing request lines and reading every line the
// server writes.
#pragma once

#include <chrono>
#include <atomic>
#include <deque>
#include <filesystem>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/server.h"
#include "pkg/config/config.h"
#include "pkg/jsonrpc/test_util.h"
#include "pkg/kit/context.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::acp::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One model reply on the OpenAI wire: text, then tool calls {id, name, args}.
struct ToolCallSpec {
  std::string id, name, args;
};
// Streams the parts in wire order: text, tool calls, finish reason, usage, end. The finish reason
// follows from calls, "tool_calls" when there are some and "stop" otherwise. Empty text sends no
// content event, so a reply can consist of tool calls alone.
inline providers::testing::Reply Speak(const std::string& text, const std::vector<ToolCallSpec>& calls = {},
                                       int64_t input_tokens = 100) {
  namespace ev = providers::testing::openai_events;
  auto r = providers::testing::Reply::Stream();
  if (!text.empty()) r.Data(ev::Content(text));
  for (size_t i = 0; i < calls.size(); ++i) {
    r.Data(ev::ToolCall(static_cast<int>(i), calls[i].id, calls[i].name, calls[i].args));
  }
  r.Data(ev::Finish(calls.empty() ? "stop" : "tool_calls"));
  r.Data(ev::Usage(input_tokens, 10));
  r.Done();
  return r;
}

// The editor's end of the connection: a reader thread keeps every line.
class Client {
 public:
  // The thread starts in the body, not in the initializer list: mu_, lines_ and eof_ are declared
  // after reader_ and must exist before ReadLoop touches them.
  explicit Client(platform::UniqueFd fd) : fd_(std::move(fd)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Client() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    // The shutdown above wakes the reader from its blocking read; without it this join could wait
    // as long as the read does.
    if (reader_.joinable()) reader_.join();
  }

  // dump() escapes newlines inside strings, so one message is exactly one line.
  void Send(const json& msg) { ASSERT_TRUE(jsonrpc::testing::WriteAll(fd_.get(), msg.dump() + "\n")); }
  // Adds no newline, so a test can send malformed text or part of a line; the caller supplies the
  // line end.
  void SendRaw(const std::string& line) { ASSERT_TRUE(jsonrpc::testing::WriteAll(fd_.get(), line)); }
  // Closes the writing half alone: the server sees the end of its input while the reader still
  // receives what the server sends afterwards.
  void CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

  // Gives the id without waiting, so a test can act during a turn before it calls Response.
  // next_id_ has no lock; send requests from one thread at a time.
  int64_t Request(const std::string& method, const json& params) {
    int64_t id = next_id_++;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }

  // The response to our request id (waits generously).
  json Response(int64_t id, std::chrono::milliseconds limit = 60s) {
    std::optional<json> got;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          // The server numbers its own requests, so its request 1 may cross our request 1. A
          // message with a method is a request, not the response sought here.
          got = Find([&](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); });
          return got.has_value();
        },
        limit))
        << "no response to request " << id;
    // After a timeout this is a JSON null, on which contains() is false; the failure is already
    // recorded.
    return got.value_or(json());
  }

  // The first request the server sent with this method not yet answered by
  // the test (waits generously).
  json ServerRequest(const std::string& method, std::chrono::milliseconds limit = 60s) {
    std::optional<json> got;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& m : lines_) {
            if (m.value("method", "") == method && m.contains("id") && answered_.count(m["id"].dump()) == 0) {
              // Marked when handed out, not when Answer is sent, so a second call with the same
              // method gives the next request. The key is the dumped id, which keeps the number 1
              // apart from the string "1".
              answered_.insert(m["id"].dump());
              got = m;
              return true;
            }
          }
          return false;
        },
        limit))
        << "no server request " << method;
    return got.value_or(json());
  }

  // The request must carry an id, as those from ServerRequest do unless it timed out.
  void Answer(const json& request, const json& result) {
    Send({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}});
  }
  void AnswerError(const json& request, int code, const std::string& message) {
    Send({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", code}, {"message", message}}}});
  }

  // The update objects of "session/update" notifications for a session.
  std::vector<json> Updates(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : lines_) {
      if (m.value("method", "") == "session/update" && m["params"].value("sessionId", "") == session_id) {
        out.push_back(m["params"]["update"]);
      }
    }
    return out;
  }
  // Takes no lock itself: Updates locks mu_, which is not recursive, and gives back copies.
  std::vector<json> UpdatesOfKind(const std::string& session_id, const std::string& kind) const {
    std::vector<json> out;
    for (auto& u : Updates(session_id)) {
      if (u.value("sessionUpdate", "") == kind) out.push_back(u);
    }
    return out;
  }

  std::vector<json> Lines() const {
    std::lock_guard lock(mu_);
    return std::vector<json>(lines_.begin(), lines_.end());
  }
  // Turns true once ReadLoop has ended, after the last line was stored.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return eof_;
  }

  // pred runs with mu_ held, so it must not call methods of this client that take the lock.
  std::optional<json> Find(const std::function<bool(const json&)>& pred) const {
    std::lock_guard lock(mu_);
    for (const auto& m : lines_) {
      if (pred(m)) return m;
    }
    return std::nullopt;
  }

 private:
  void ReadLoop() {
    jsonrpc::testing::LineReader r(fd_.get());
    for (;;) {
      auto line = r.Next(std::chrono::hours(1));
      if (!line) break;
      json m = json::parse(*line, nullptr, false);
      std::lock_guard lock(mu_);
      // Text that is not JSON is kept as a JSON string, so Lines() still shows it and the reader
      // thread does not throw.
      lines_.push_back(m.is_discarded() ? json(*line) : m);
    }
    std::lock_guard lock(mu_);
    eof_ = true;
  }

  platform::UniqueFd fd_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::deque<json> lines_;
  std::set<std::string> answered_;
  bool eof_ = false;
  int64_t next_id_ = 1;
};

// A server over a socket pair, serving on its own thread, with a fake
// model vendor as its one provider and a scratch home and project.
class ServerHarness {
 public:
  explicit ServerHarness(std::function<void(config::Config&, ServerOptions&)> tweak = nullptr)
      : home_env_("HOME", (fs::path(scratch_.path()) / "home").string()) {
    providers::RegisterAll();
    std::filesystem::create_directories(fs::path(scratch_.path()) / "home");
    testkit::MakeProjectRoot(project().string());
    cfg_ = std::make_shared<config::Config>();
    config::ProviderConfig p;
    p.name = "fake";
    p.type = "openai_chat";
    p.base_url = vendor_.BaseURL() + "/v1";
    p.api_key = "sk-test";
    p.models = {"fake-model"};
    p.timeout_seconds = 60;
    cfg_->providers.push_back(p);
    cfg_->agent.default_provider = "fake";
    cfg_->agent.default_model = "fake-model";
    // Side questions after each turn (keywords, the next turn's skills) go
    // to a model of their own, so the scripted replies stay the turn's.
    config::ProviderConfig side = p;
    side.name = "side";
    side.base_url = side_vendor_.BaseURL() + "/v1";
    side.models = {"side-model"};
    cfg_->providers.push_back(side);
    cfg_->summary_model.provider = "side";
    cfg_->summary_model.model = "side-model";
    // Gives the same answer to each side request, so tests need to script vendor() alone.
    side_vendor_.SetResponder([](const providers::testing::RecordedRequest&) {
      namespace ev = providers::testing::openai_events;
      return providers::testing::Reply::Stream().Data(ev::Content("NONE")).Data(ev::Finish("stop")).Done();
    });
    ServerOptions opts;
    opts.agent_version = "1.2.3";
    opts.build.daemon_binary = (fs::path(scratch_.path()) / "no-such-mnemor").string();
    opts.build.ensure_timeout = 200ms;
    opts.close_wait = 20s;
    // Runs after the defaults are set and before the server is built, so a test can override any
    // of them.
    if (tweak) tweak(*cfg_, opts);
    auto [a, b] = jsonrpc::testing::SocketPair();
    // The server takes two descriptors for the same socket end, one to read and one to write. The
    // copy must be made before a is moved away below.
    auto in = jsonrpc::testing::Dup(a);
    server_ = std::make_unique<Server>(std::move(in), std::move(a), cfg_, project().string(), opts);
    client_ = std::make_unique<Client>(std::move(b));
    serve_ = std::thread([this] {
      serve_status_ = server_->Serve(ctx_);
      // Set after serve_status_, so once WaitServeEnd has returned true the status can be read
      // without a race.
      serve_done_ = true;
    });
  }

  ~ServerHarness() { Stop(); }

  // Cancelling first lets Serve return, and the join must come before the server it runs on is
  // destroyed. The client goes last, so it still reads what the server writes while closing. Tests
  // may call this early; the destructor's call then does nothing. Afterwards client() and server()
  // must not be used.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    cancel_();
    if (serve_.joinable()) serve_.join();
    server_.reset();
    client_.reset();
  }

  // Waits for Serve to return (the client closed its end).
  bool WaitServeEnd(std::chrono::milliseconds limit = 60s) {
    return testkit::Eventually([&] { return serve_done_.load(); }, limit);
  }

  std::filesystem::path project() const { return fs::path(scratch_.path()) / "work"; }
  Client& client() { return *client_; }
  Server& server() { return *server_; }
  providers::testing::FakeVendor& vendor() { return vendor_; }

  // initialize and session/new; gives the session id.
  std::string NewSession() {
    auto id = client_->Request("session/new", {{"cwd", project().string()}, {"mcpServers", json::array()}});
    json r = client_->Response(id);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("sessionId", "") : std::string();
  }

  // session/prompt with one text block; gives the response.
  json Prompt(const std::string& session_id, const std::string& text) {
    // Blocks until the turn's response arrives. A test that must answer a server request or cancel
    // during the turn sends session/prompt through client().Request instead and collects the
    // response later.
    auto id = client_->Request("session/prompt", {{"sessionId", session_id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
    return client_->Response(id);
  }

 private:
  testkit::TempDir scratch_{"acp-test"};
  // Must follow scratch_, whose path it uses, so that HOME is set before the constructor body
  // builds the server.
  testkit::ScopedEnv home_env_;
  providers::testing::FakeVendor vendor_;
  providers::testing::FakeVendor side_vendor_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  // Must precede ctx_ and cancel_, which are references into this pair.
  std::pair<kit::Context, kit::CancelFunc> ctx_pair_ = kit::WithCancel(kit::Context::Background());
  kit::Context& ctx_ = ctx_pair_.first;
  kit::CancelFunc& cancel_ = ctx_pair_.second;
  std::thread serve_;
  std::atomic<bool> serve_done_{false};
  errs::Status serve_status_;
  bool stopped_ = false;

 public:
  const errs::Status& serve_status() const { return serve_status_; }
};

}  // namespace pelmo::acp::testing
