// `pelmo serve` as users meet it: the real program, driven by curl, with
// the model faked on loopback. Checked: the event stream byte for byte (key
// order, escaping), the token and its file, two runs at once, a client that
// gives up (curl --max-time) cancelling its turn, and SIGTERM during a
// stream ending the turn, the stream and the process cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/netkit/test_client.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
namespace ev = pelmo::providers::testing::openai_events;
using namespace std::chrono_literals;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
using pelmo::netkit::testing::BodyOf;
using pelmo::netkit::testing::RawClient;
using pelmo::netkit::testing::StatusOf;
using pelmo::testkit::ReadFile;

struct SSE {
  std::string event, data;
  bool operator==(const SSE&) const = default;
};
void PrintTo(const SSE& e, std::ostream* os) { *os << "{" << e.event << " " << e.data << "}"; }

// A stream body as its frames; every byte must belong to one.
std::vector<SSE> Frames(const std::string& body) {
  std::vector<SSE> out;
  size_t pos = 0;
  for (size_t end; (end = body.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string block = body.substr(pos, end - pos);
    const size_t nl = block.find('\n');
    if (!block.starts_with("event: ") || nl == std::string::npos || !block.substr(nl + 1).starts_with("data: ") ||
        block.find('\n', nl + 1) != std::string::npos) {
      ADD_FAILURE() << "not one event line and one data line: " << block;
      continue;
    }
    out.push_back({block.substr(7, nl - 7), block.substr(nl + 7)});
  }
  EXPECT_EQ(pos, body.size()) << "bytes after the last frame: " << body.substr(pos);
  return out;
}

std::vector<SSE> Without(const std::vector<SSE>& frames, const std::string& event) {
  std::vector<SSE> out;
  for (const auto& f : frames) {
    if (f.event != event) out.push_back(f);
  }
  return out;
}

// The text a stream's "text" frames carry, joined. The agent gathers the
// model's deltas into bursts, so how the text is split is its business.
std::string Joined(const std::vector<SSE>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (f.event == "text") out += nlohmann::json::parse(f.data).at("text").get<std::string>();
  }
  return out;
}

class Serve : public pelmo::e2e::ScratchHome {
 protected:
  Serve() : ScratchHome("serve-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        // No fallback models: the built-in ones are on the network. No
        // update check either.
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[upgrade]\nauto_check = false\nmanifest_url = \"\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::AnswerSideQuestions(summary_);
  }

  void TearDown() override {
    if (serve_) {
      serve_->Terminate(5s);
      if (HasFailure()) std::cerr << "pelmo serve stderr:\n" << ReadFile((root_ / "serve.err").string());
    }
  }

  // Starts `pelmo serve` on a free loopback port and reads what it
  // announces: the address and the token.
  void StartServe(bool generated_token = true) {
    auto so = SpawnIn({PELMO_BIN, "serve", "--addr", "127.0.0.1:0"}, {{"TERM", "dumb"}});
    so.out = pelmo::platform::Stdio::Pipe();
    err_fd_ = ::open((root_ / "serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    so.err = pelmo::platform::Stdio::Fd(err_fd_);
    auto p = pelmo::platform::Spawn(so);
    ::close(err_fd_);
    ASSERT_TRUE(p) << p.error().Text();
    serve_ = std::move(*p);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (announced_.find("Bearer") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{serve_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(serve_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      announced_.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(announced_, m, std::regex("^listening on http://(127\\.0\\.0\\.1:[0-9]+)\n")))
        << announced_ << ReadFile((root_ / "serve.err").string());
    addr_ = m[1];
    if (!generated_token) return;
    ASSERT_TRUE(std::regex_search(announced_, m, std::regex("\ntoken: ([0-9a-f]{64})\ntoken file: (.*)\n")))
        << announced_;
    token_ = m[1];
    token_file_ = m[2];
  }

  struct Curl {
    int code = -1;  // curl's exit status (28: --max-time passed)
    std::string body, head;
  };

  // curl -N against the server; extra flags before the URL.
  // give_up_on: curl is ended once its body holds this text, as a client
  // that gives up.
  Curl RunCurl(const std::string& path, std::optional<std::string> json, std::vector<std::string> extra = {},
               std::function<void(std::string_view)> on_body = nullptr, const std::string& give_up_on = "") {
    static std::atomic<int> n{0};
    const fs::path head = root_ / fmt::format("head-{}", n++);
    pelmo::platform::Command cmd;
    cmd.argv = {"curl", "-N", "-sS", "-D", head.string(), "-H", "Authorization: Bearer " + token_};
    if (json) {
      const fs::path body = root_ / fmt::format("body-{}.json", n++);
      std::ofstream(body) << *json;
      cmd.argv.insert(cmd.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + body.string()});
    }
    cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
    cmd.argv.push_back(fmt::format("http://{}{}", addr_, path));
    cmd.inherit_env = false;
    cmd.env_overrides = {{"PATH", "/usr/bin:/bin"}};
    if (!give_up_on.empty()) {
      auto [ctx, give_up] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 120s);
      auto seen = std::make_shared<std::string>();
      cmd.on_output = [seen, give_up = give_up, give_up_on](std::string_view chunk, bool is_stderr) {
        if (is_stderr) return;
        seen->append(chunk);
        if (seen->find(give_up_on) != std::string::npos) give_up();
      };
      auto r = pelmo::platform::Run(ctx, cmd);
      give_up();
      EXPECT_TRUE(r && r->canceled) << "curl did not see " << give_up_on;
      return {r ? r->exit_code : -1, r ? r->out : std::string(), ReadFile(head.string())};
    }
    if (on_body) cmd.on_output = [on_body](std::string_view chunk, bool is_stderr) {
      if (!is_stderr) on_body(chunk);
    };
    auto r = pelmo::e2e::RunToEnd(cmd);
    return {r.code, r.out, ReadFile(head.string())};
  }

  FakeVendor vendor_, summary_;
  std::unique_ptr<pelmo::platform::Process> serve_;
  int err_fd_ = -1;
  std::string announced_, addr_, token_, token_file_;
};

TEST_F(Serve, TheStreamByteForByte) {
  // One delta, so one text frame.
  vendor_.Push(Reply::Stream()
                   .Data(ev::Content("Hi <b>&amp;</b> \"q\" \\ \n\tü\xe2\x80\xa8!"))
                   .Data(ev::Finish("stop"))
                   .Data(ev::Usage(100, 10, 40))
                   .Done());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // The token is private to the user, and only the file names it.
  EXPECT_EQ(token_file_, (home_ / ".pelmo" / fmt::format("serve-{}.token", addr_.substr(addr_.rfind(':') + 1))).string());
  EXPECT_EQ(ReadFile(token_file_), token_ + "\n");
  EXPECT_EQ(pelmo::testkit::FileMode(token_file_), 0600);
  EXPECT_EQ(ReadFile((root_ / "serve.err").string()).find(token_), std::string::npos) << "the token reached the log";

  Curl c = RunCurl("/v1/agent/run", R"({"prompt":"say hi","model":"model-x","unknown":[1,2]})");
  ASSERT_EQ(c.code, 0) << c.body;
  EXPECT_TRUE(c.head.starts_with("HTTP/1.1 200")) << c.head;
  EXPECT_NE(c.head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.head;
  const auto frames = Frames(c.body);
  // State frames come as the run moves; the rest, in order, exactly.
  const std::vector<SSE> want = {
      {"text", R"({"text":"Hi \u003cb\u003e\u0026amp;\u003c/b\u003e \"q\" \\ \n\tü\u2028!"})"},
      {"usage", R"({"cache_read":40,"cache_write":0,"input_tokens":100,"output_tokens":10,"thinking_tokens":0})"},
      {"done", R"({"finish_reason":"stop"})"},
  };
  EXPECT_EQ(Without(frames, "state"), want) << c.body;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (SSE{"state", R"({"state":"IDLE"})"})) << "a stream ends with done, then the state";
  EXPECT_EQ(frames[frames.size() - 2].event, "done");
  ASSERT_EQ(vendor_.RequestCount(), 1u);
  EXPECT_NE(vendor_.Requests()[0].body.find("say hi"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".pelmo" / "projects")) << "a stateless run saved a session";

  // Without the token, or as a cross-site simple POST, nothing runs.
  const std::string saved = token_;
  token_ = "not-the-token";
  Curl denied = RunCurl("/v1/agent/run", R"({"prompt":"x"})");
  EXPECT_TRUE(denied.head.starts_with("HTTP/1.1 401")) << denied.head;
  token_ = saved;
  Curl form = RunCurl("/v1/agent/run", std::nullopt, {"-d", "prompt=x"});
  EXPECT_TRUE(form.head.starts_with("HTTP/1.1 415")) << form.head;
  Curl rebound = RunCurl("/v1/health", std::nullopt, {"-H", "Host: evil.example"});
  EXPECT_TRUE(rebound.head.starts_with("HTTP/1.1 403")) << rebound.head;
  EXPECT_EQ(vendor_.RequestCount(), 1u);

  Curl health = RunCurl("/v1/health", std::nullopt);
  EXPECT_EQ(health.body, "{\"default_model\":\"model-x\",\"default_provider\":\"vendor\",\"status\":\"ok\"}\n");
}

TEST_F(Serve, TwoRunsAtOnceEachGetTheirOwnStream) {
  // Each answer names the run that asked, and starts only when both have
  // asked, so the two streams really run side by side.
  vendor_.SetResponder([this](const RecordedRequest& req) {
    vendor_.WaitRequests(2, 30s);
    std::smatch m;
    std::string tag = "none";
    static const std::regex marker("MARK-(\\d+)-END");
    if (std::regex_search(req.body, m, marker)) tag = m[1];
    auto r = Reply::Stream();
    for (int i = 0; i < 20; ++i) r.Data(ev::Content(fmt::format("[answer-{}] ", tag))).Pause(5ms);
    r.Data(ev::Finish("stop")).Data(ev::Usage(100, 40)).Done();
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto run = [this](int i) { return RunCurl("/v1/agent/run", fmt::format(R"({{"prompt":"MARK-{}-END"}})", i)); };
  auto first = std::async(std::launch::async, run, 1);
  auto second = std::async(std::launch::async, run, 2);
  for (auto [i, c] : {std::pair{1, first.get()}, std::pair{2, second.get()}}) {
    ASSERT_EQ(c.code, 0) << c.body;
    const auto frames = Frames(c.body);
    std::string want;
    for (int k = 0; k < 20; ++k) want += fmt::format("[answer-{}] ", i);
    EXPECT_EQ(Joined(frames), want) << "run " << i;
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], (SSE{"done", R"({"finish_reason":"stop"})"}));
  }
}

TEST_F(Serve, AClientThatGivesUpCancelsItsTurn) {
  vendor_.Push(Reply::Stream().Data(ev::Content("partial")).Hang());
  vendor_.Push(Reply::Stream().Data(ev::Content("next")).Data(ev::Finish("stop")).Done());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // The client gives up once the first text has reached it, since the model
  // never finishes: it is ended and its connection closes.
  Curl c = RunCurl("/v1/agent/run", R"({"prompt":"long"})", {}, nullptr, "partial");
  EXPECT_EQ(Joined(Frames(c.body)), "partial") << c.body;
  // pelmo gave up on the model too: the turn was cancelled, not left running.
  EXPECT_TRUE(vendor_.WaitClientClosed(1, 30s)) << "the model request outlived its client";
  // And the server goes on serving.
  Curl next = RunCurl("/v1/agent/run", R"({"prompt":"again"})");
  EXPECT_EQ(Joined(Frames(next.body)), "next") << next.body;
}

TEST_F(Serve, SIGTERMDuringAStreamEndsTheTurnTheStreamAndTheProcess) {
  vendor_.Push(Reply::Stream().Data(ev::Content("partial")).Hang());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  std::promise<void> streaming;
  auto signal_once = std::make_shared<std::once_flag>();
  auto run = std::async(std::launch::async, [&] {
    std::string seen;
    return RunCurl("/v1/agent/run", R"({"prompt":"long"})", {}, [&](std::string_view chunk) {
      seen.append(chunk);
      if (seen.find("partial") != std::string::npos) std::call_once(*signal_once, [&] { streaming.set_value(); });
    });
  });
  ASSERT_EQ(streaming.get_future().wait_for(60s), std::future_status::ready);
  serve_->Signal(SIGTERM);

  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 30s);
  auto st = serve_->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->exit_code, 0) << "a signal is a normal end of serve";
  Curl c = run.get();
  EXPECT_EQ(c.code, 0) << "the stream ended properly, not cut: " << c.body;
  const auto frames = Frames(c.body);
  ASSERT_GE(frames.size(), 3u) << c.body;
  // The text so far, then the agent's note that the turn was stopped.
  const std::string text = Joined(frames);
  EXPECT_TRUE(text.starts_with("partial") && text.size() > 7) << text;
  EXPECT_EQ(frames[frames.size() - 2], (SSE{"done", R"({"finish_reason":"canceled"})"})) << c.body;
  EXPECT_EQ(frames.back().event, "state");
  EXPECT_TRUE(vendor_.WaitClientClosed(1, 30s));
  EXPECT_FALSE(fs::exists(token_file_)) << "the token file outlived the server";
  serve_.reset();
}

// Any local account can reach the port. Requests without the token are
// answered at their head, before a body they may never send, so a flood of
// them cannot lock out the token's holder; and when every place really is
// taken, a newcomer is told so (503) instead of being cut off.
TEST_F(Serve, StrangersWithoutTheTokenCannotLockTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  const std::string host = "Host: " + addr_ + "\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string withheld_body =
      "POST /v1/agent/run HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  auto health = [&] {
    RawClient c(port);
    c.Send("GET /v1/health HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n");
    return c.ReadUntilClose(60s);
  };

  // More strangers than the server has places, each announcing a body it
  // never sends, all kept open; the token's holder asks in their midst.
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (int i = 0; i < 400; ++i) {
    strangers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(strangers.back()->connected()) << i;
    strangers.back()->Send(withheld_body);
  }
  const std::string answer = health();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_EQ(BodyOf(answer), "{\"default_model\":\"model-x\",\"default_provider\":\"vendor\",\"status\":\"ok\"}\n");
  // Each stranger was refused at once, or dropped unanswered to make room;
  // none is still waiting for its body.
  int refused = 0;
  for (auto& c : strangers) {
    const std::string raw = c->ReadUntilClose(60s);
    EXPECT_TRUE(c->peer_closed()) << "a stranger still holds a connection";
    if (raw.empty()) continue;
    EXPECT_EQ(StatusOf(raw), 401) << raw;
    ++refused;
  }
  EXPECT_GT(refused, 0);
  strangers.clear();

  // The token's holders fill every place (each waits to send its body, told
  // to go on); the next one gets 503, and places free up again as they go.
  std::vector<std::unique_ptr<RawClient>> holders;
  std::string busy;
  for (int i = 0; i < 2000 && busy.empty(); ++i) {
    auto c = std::make_unique<RawClient>(port);
    ASSERT_TRUE(c->connected()) << i;
    c->Send("POST /v1/agent/run HTTP/1.1\r\n" + host + auth +
            "Content-Type: application/json\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    const std::string raw = c->ReadUntil("\r\n\r\n", 60s);
    if (StatusOf(raw) == 503) {
      busy = c->ReadUntilClose(60s);
    } else {
      ASSERT_EQ(StatusOf(raw), 100) << "holder " << i << ": " << raw;
      holders.push_back(std::move(c));
    }
  }
  ASSERT_FALSE(busy.empty()) << "no place was ever taken";
  EXPECT_GE(holders.size(), 16u);
  EXPECT_EQ(BodyOf(busy), "server busy: too many connections\n") << busy;
  holders.clear();
  EXPECT_TRUE(pelmo::testkit::Eventually([&] { return StatusOf(health()) == 200; }, 60s));
  EXPECT_EQ(vendor_.RequestCount(), 0u) << "nothing ran";
}

// The token is the user's to choose: one in a project's .pelmo/config.toml
// (a cloned repository's) is not taken, so it neither opens the server nor
// lets it off loopback.
TEST_F(Serve, OnlyTheUsersOwnConfigurationChoosesTheToken) {
  fs::create_directories(work_ / ".pelmo");
  std::ofstream(work_ / ".pelmo" / "config.toml") << "[serve]\ntoken = \"from-the-repo\"\n";
  auto cmd = CommandIn({PELMO_BIN, "serve", "--addr", "0.0.0.0:0"}, {{"TERM", "dumb"}});
  auto off = pelmo::e2e::RunToEnd(cmd);
  EXPECT_EQ(off.code, 1);
  EXPECT_NE(off.err.find("refusing an address off loopback without a token"), std::string::npos) << off.err;

  ASSERT_NO_FATAL_FAILURE(StartServe());
  token_ = "from-the-repo";
  EXPECT_TRUE(RunCurl("/v1/health", std::nullopt).head.starts_with("HTTP/1.1 401"));
  serve_->Terminate(5s);
  serve_.reset();

  std::ofstream(home_ / ".pelmo" / "config.toml", std::ios::app) << "\n[serve]\ntoken = \"users-own\"\n";
  announced_.clear();
  ASSERT_NO_FATAL_FAILURE(StartServe(/*generated_token=*/false));
  EXPECT_NE(announced_.find("\ntoken: serve.token of your config.toml\n"), std::string::npos) << announced_;
  EXPECT_EQ(announced_.find("users-own"), std::string::npos) << "a chosen token is not printed";
  token_ = "users-own";
  EXPECT_EQ(RunCurl("/v1/health", std::nullopt).body,
            "{\"default_model\":\"model-x\",\"default_provider\":\"vendor\",\"status\":\"ok\"}\n");
  EXPECT_FALSE(fs::exists(home_ / ".pelmo" / fmt::format("serve-{}.token", addr_.substr(addr_.rfind(':') + 1))));
}

}  // namespace
