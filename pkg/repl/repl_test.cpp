#include "pkg/repl/repl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::repl {
namespace {

TEST(TurnInterruptor, CallsTheStoredCancelOutsideItsLock) {
  TurnInterruptor t;
  EXPECT_FALSE(t.Interrupt()) << "nothing stored";
  EXPECT_FALSE(t.Active());
  int calls = 0;
  // The cancel function may call back in (a UI that clears on cancel).
  t.Set([&] {
    ++calls;
    EXPECT_TRUE(t.Active());
  });
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.Interrupt());
  EXPECT_TRUE(t.Interrupt()) << "stays stored after an interrupt";
  EXPECT_EQ(calls, 2);
  t.Clear();
  EXPECT_FALSE(t.Interrupt());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelmo::repl

// ---- The loop with a real bundle: replaced agents let go of what they had ----

namespace pelmo::repl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class REPLLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    fs::create_directories(root_ / "home" / ".pelmo");
    fs::create_directories(root_ / "work");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The live history daemon the bundle finds through the pid file.
    std::ofstream(root_ / "home" / ".pelmo" / "mnemor.pid")
        << fmt::format(R"({{"pid":{},"port":{}}})", ::getpid(), daemon_.port());
    std::ofstream(root_ / "config.toml")
        << "[agent]\ndefault_provider = \"v\"\ndefault_model = \"m\"\nfallback_models = []\n\n"
           "[[providers]]\nname = \"v\"\ntype = \"openai_chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "api_key = \"k\"\nmodels = [\"m\"]\n";
    auto cfg = config::Load((root_ / "work").string(), (root_ / "config.toml").string());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = std::move(*cfg);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  testkit::TempDir dir_{"repl-loop"};
  fs::path root_;
  std::optional<std::string> old_home_;
  sessionclient::testing::FakeDaemon daemon_;
  config::Config cfg_;
};

TEST_F(REPLLoop, ARebuildClosesTheAgentAndBundleItReplaces) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::FILE* in_r = ::fdopen(in[0], "r");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Options o;
  o.Cfg = &cfg_;
  o.Cwd = (root_ / "work").string();
  o.StdinReader = in_r;
  o.StdoutWriter = out;
  o.StderrWriter = err;
  o.NoColor = true;
  o.DaemonBinary = "/bin/true";  // must exist; the live daemon above is used
  int code = -1;
  std::thread loop([&] { code = RunLegacy(kit::Context::Background(), o); });

  ASSERT_TRUE(testkit::Eventually([&] { return daemon_.Connections() == 1; }, 30s)) << "the first bundle connects";
  ASSERT_EQ(::write(in[1], "/clear\n", 7), 7);
  ASSERT_TRUE(testkit::Eventually([&] { return daemon_.Connections() == 2; }, 30s)) << "the rebuild connects";
  // While the session goes on, the replaced bundle's connection is closed.
  EXPECT_TRUE(daemon_.WaitEnded(1));
  EXPECT_EQ(daemon_.Ended(), 1);
  ::close(in[1]);  // end of input
  loop.join();
  EXPECT_EQ(code, kOK);
  EXPECT_TRUE(daemon_.WaitEnded(2)) << "the last bundle is closed at exit";
  std::fclose(in_r);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace pelmo::repl
