// The front ends build their sessions through one entry: one-shot mode and
// the REPL, run as the program runs them, give the model the same tools for
// the same mode word ("primary-bypass" is primary mode to the agent), and
// the sessions the REPL saves are where --resume looks for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cmd/pelmo/frontends.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/compose/session.h"
#include "pkg/oneshot/oneshot.h"
#include "pkg/repl/repl.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FrontEndSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    fs::create_directories(root_ / "home" / ".pelmo");
    testkit::MakeProjectRoot((root_ / "work").string());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The live history daemon the bundle finds through the pid file.
    std::ofstream(root_ / "home" / ".pelmo" / "mnemor.pid")
        << fmt::format(R"({{"pid":{},"port":{}}})", ::getpid(), daemon_.port());
    client_ = std::make_shared<agent::testing::ScriptedClient>("main");
    agent::testing::ServeClients("frontends-scripted", {{"main", client_}});
    cfg_ = agent::testing::ScriptedConfig("frontends-scripted");
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  FrontEndOptions Base(const std::string& mode) {
    FrontEndOptions o;
    o.Cfg = cfg_.get();
    o.Cwd = (root_ / "work").string();
    o.Mode = mode;
    o.NoColor = true;
    o.StdoutWriter = out_;
    o.StderrWriter = err_;
    o.DaemonBinary = "/bin/true";  // must exist; the live daemon above is used
    return o;
  }

  // One turn in one-shot mode; the tools of its request.
  std::set<std::string> OneshotTools(const std::string& mode) {
    FrontEndOptions o = Base(mode);
    o.Prompt = "hello";
    const size_t before = client_->Requests().size();
    EXPECT_EQ(oneshot::Run(kit::Context::Background(), o), oneshot::kOK);
    return ToolsOfRequestAfter(before);
  }

  // One turn in the plain REPL, then end of input; the tools of its request.
  std::set<std::string> REPLTools(const std::string& mode) {
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    std::FILE* in_r = ::fdopen(in[0], "r");
    repl::Options o(Base(mode));
    o.StdinReader = in_r;
    const size_t before = client_->Requests().size();
    EXPECT_EQ(::write(in[1], "hello\n", 6), 6);
    ::close(in[1]);
    EXPECT_EQ(repl::RunLegacy(kit::Context::Background(), o), repl::kOK);
    std::fclose(in_r);
    return ToolsOfRequestAfter(before);
  }

  std::set<std::string> ToolsOfRequestAfter(size_t before) {
    auto reqs = client_->Requests();
    EXPECT_GT(reqs.size(), before) << "the turn reached the model";
    std::set<std::string> names;
    if (reqs.size() <= before) return names;
    for (const auto& t : reqs[before].tools) names.insert(t.name);
    return names;
  }

  testkit::TempDir dir_{"frontends"};
  fs::path root_;
  std::optional<std::string> old_home_;
  sessionclient::testing::FakeDaemon daemon_;
  std::shared_ptr<agent::testing::ScriptedClient> client_;
  std::shared_ptr<config::Config> cfg_;
  std::FILE* out_ = std::tmpfile();
  std::FILE* err_ = std::tmpfile();
};

TEST_F(FrontEndSessions, TheSameModeWordGivesTheSameToolsInEveryFrontEnd) {
  const std::set<std::string> primary = OneshotTools("primary");
  ASSERT_TRUE(primary.count("bash")) << "a tool of the primary and worker modes only";
  struct Case {
    const char* front_end;
    const char* mode;
  } cases[] = {{"oneshot", "primary-bypass"}, {"repl", "primary"}, {"repl", "primary-bypass"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.front_end) + " " + c.mode);
    const auto got = std::string(c.front_end) == "oneshot" ? OneshotTools(c.mode) : REPLTools(c.mode);
    EXPECT_EQ(got, primary);
  }
  // A different mode word still makes a difference.
  EXPECT_NE(OneshotTools("plan"), primary);
}

TEST_F(FrontEndSessions, TheREPLSavesWhereResumeLooksAndOneshotSavesNothing) {
  const std::string cwd = (root_ / "work").string();
  auto store = compose::OpenSessionStore();
  OneshotTools("primary");
  auto listed = store->List(cwd);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_TRUE(listed->empty()) << "one-shot turns keep no session file";

  REPLTools("primary");
  listed = store->List(cwd);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(compose::SessionStoreRoot(), (root_ / "home" / ".pelmo" / "projects").string());
}

}  // namespace
}  // namespace pelmo::entry
