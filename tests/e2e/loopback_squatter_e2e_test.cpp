// Another account listening on the port where the user's workloom service is
// expected (a free port, or the service's own before it starts): the real
// workloom command line, with the user's lasting token from
// ~/.workloom/token, and `/leader` typed into the real pelmo REPL refuse to
// talk to it, and it receives no token and no request at all. The user's own
// service on loopback still answers both.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"
#include "tests/e2e/workloom_serve.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::testkit::Eventually;
using pelmo::testkit::ReadFile;

constexpr const char* kPython = "/usr/bin/python3";
constexpr uid_t kNobody = 65534;

class LoopbackSquatter : public pelmo::e2e::ScratchHome {
 protected:
  LoopbackSquatter() : ScratchHome("squatter-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    // The user's lasting token where the tool looks for it by default.
    fs::create_directories(home_ / ".workloom");
    fs::permissions(home_ / ".workloom", fs::perms::owner_all);
    token_ = std::string(64, 'f');
    ASSERT_TRUE(pelmo::testkit::WriteFile((home_ / ".workloom" / "token").string(), token_ + "\n"));
    ::chmod((home_ / ".workloom" / "token").c_str(), 0600);
  }

  void TearDown() override {
    if (squatter_) squatter_->Terminate(2s);
    if (serve_) serve_->Terminate(2s);
    pelmo::e2e::StopHistoryDaemon(home_);
  }

  // The squatter as kNobody on host; its port, 0 when it did not start.
  // defer: it holds its side of each connection in SYN-RECV until the
  // client sends (TCP_DEFER_ACCEPT).
  int StartSquatter(const std::string& host, bool defer = false) {
    if (squatter_) squatter_->Terminate(2s);
    log_ = root_ / "squatter.log";
    fs::remove(log_);
    const fs::path out = root_ / "squatter.out";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out_fd, 0);
    pelmo::platform::SpawnOptions o;
    o.argv = {kPython, fmt::format("{}/testdata/port_squatter.py", E2E_DIR), log_.string(), std::to_string(kNobody),
              host};
    if (defer) o.argv.push_back("defer");
    o.out = pelmo::platform::Stdio::Fd(out_fd);
    auto p = pelmo::platform::Spawn(o);
    ::close(out_fd);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return 0;
    squatter_ = std::move(*p);
    int port = 0;
    EXPECT_TRUE(Eventually([&] {
      port = std::atoi(ReadFile(out.string()).c_str());
      return port > 0;
    }, 10s)) << "the squatter did not start";
    return port;
  }

  // What the squatter received over the connections it took, once it has
  // taken one and seen each it took close (the client has exited by then,
  // but the squatter may not have taken its connection from the queue yet).
  std::string SquatterSaw() {
    auto count = [](const std::string& text, const std::string& word) {
      size_t n = 0;
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
      return n;
    };
    std::string seen;
    EXPECT_TRUE(Eventually([&] {
      seen = ReadFile(log_.string());
      const size_t taken = count(seen, "[accepted]");
      return taken > 0 && count(seen, "[closed]") == taken;
    }, 20s)) << "the squatter never took a connection, or one stayed open: " << seen;
    return seen;
  }

  pelmo::platform::Command Tool(const std::string& server, std::vector<std::string> verb) const {
    std::vector<std::string> argv = {WORKLOOM_BIN, "--server", server};
    argv.insert(argv.end(), verb.begin(), verb.end());
    return CommandIn(argv, {{"WORKLOOM_TOKEN", ""}});
  }

  pelmo::platform::Command Repl(const std::string& server, const std::string& script) {
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[leader]\nworkloom_server = \"{}\"\nworkloom_token = \"{}\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n",
        server, token_, vendor_.BaseURL());
    const std::string wl_dir = fs::path(WORKLOOM_BIN).parent_path().string();
    pelmo::platform::Command cmd =
        CommandIn({PELMO_BIN, "cli", "--no-color"}, {{"PATH", wl_dir + ":/usr/bin:/bin"}, {"TERM", "xterm"},
                                                     {"WORKLOOM_TOKEN", ""}});
    cmd.stdin_data = script;
    return cmd;
  }

  pelmo::providers::testing::FakeVendor vendor_;
  std::string token_;
  fs::path log_;
  std::unique_ptr<pelmo::platform::Process> squatter_, serve_;
};

TEST_F(LoopbackSquatter, NeitherTheToolNorTheLeaderTalksToAnotherAccountsListener) {
  if (!fs::exists(kPython)) PELMO_MISSING_PEER() << "Debian's python3 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  fs::create_directories(home_ / ".pelmo");

  struct Case {
    const char* name;
    const char* host;  // where the squatter listens
    bool leader;       // /leader in the REPL, else the tool itself
    bool defer = false;  // the squatter's side stays in SYN-RECV until it is sent something
  } cases[] = {
      {"the tool, IPv4 loopback", "127.0.0.1", false},
      {"the tool, IPv6 loopback", "::1", false},
      {"/leader in the REPL", "127.0.0.1", true},
      // The far end tells no owner: the listener's must be asked, or the
      // token goes out and the squatter takes the connection with it.
      {"the tool, a squatter that defers its accepts", "127.0.0.1", false, true},
      {"/leader, a squatter that defers its accepts", "127.0.0.1", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int port = StartSquatter(tc.host, tc.defer);
    ASSERT_GT(port, 0);
    const std::string server = std::string(tc.host).find(':') != std::string::npos
                                   ? fmt::format("http://[{}]:{}", tc.host, port)
                                   : fmt::format("http://{}:{}", tc.host, port);
    std::string said;
    if (tc.leader) {
      const auto r = pelmo::e2e::RunToEnd(Repl(server, "/leader --root 1 do what the task says\n/exit\n"));
      EXPECT_EQ(r.code, 0) << r.err;
      said = r.out + r.err;
      EXPECT_NE(said.find("[error] /leader: cannot reach root task 1 via workloom"), std::string::npos) << said;
      EXPECT_EQ(said.find("DONE"), std::string::npos) << said;
      EXPECT_EQ(vendor_.RequestCount(), 0u) << "the leader model was asked on the squatter's word";
    } else {
      const auto r = pelmo::e2e::RunToEnd(Tool(server, {"query", "--format", "json"}));
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      said = r.err;
    }
    EXPECT_NE(said.find(fmt::format("port {} is held by uid {}, not by us", port, kNobody)), std::string::npos)
        << said;
    EXPECT_EQ(said.find(token_), std::string::npos);

    const std::string seen = SquatterSaw();
    squatter_->Terminate(2s);
    EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(token_), std::string::npos) << seen;
    EXPECT_EQ(seen.find("HTTP/1.1"), std::string::npos) << "a request went out: " << seen;
  }
}

// The check leaves the user's own service alone: the tool and /leader's
// first look at the root task both get through on loopback.
TEST_F(LoopbackSquatter, TheUsersOwnServiceStillAnswers) {
  const fs::path data = home_ / ".workloom";
  auto started = pelmo::e2e::StartWorkloomServe(WORKLOOM_BIN, data.string(), home_.string(),
                                                (root_ / "serve.err").string());
  ASSERT_TRUE(started) << started.error().Text();
  serve_ = std::move(started->proc);
  ASSERT_EQ(started->token, token_) << "serve keeps the token the file already held";

  auto created = pelmo::e2e::RunToEnd(Tool(started->server, {"create", "own goal", "--format", "json"}));
  ASSERT_EQ(created.code, 0) << created.err;
  const auto task = nlohmann::json::parse(created.out, nullptr, false);
  ASSERT_TRUE(task.is_object()) << created.out;
  EXPECT_EQ(task.value("name", ""), "own goal");

  // /leader reaches the root task (the run itself is the leader suite's);
  // the model's first answer ends it.
  vendor_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) {
    return pelmo::e2e::OpenAIReply({"", "", "<plan><done>nothing to do</done></plan>"}, 1);
  });
  fs::create_directories(home_ / ".pelmo");
  const auto r = pelmo::e2e::RunToEnd(
      Repl(started->server, fmt::format("/leader --root {} own goal\n/exit\n", task.value("id", 0))));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ((r.out + r.err).find("cannot reach root task"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("nothing to do"), std::string::npos) << r.out << r.err;
}

}  // namespace
