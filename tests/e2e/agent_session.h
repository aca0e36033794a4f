// An agent session built as a front end builds it, and one turn of it driven
// to its end, for end-to-end tests that hold the agent in process.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/agent/agent.h"
#include "pkg/compose/session.h"
#include "pkg/config/load.h"
#include "pkg/kit/context.h"
#include "pkg/llm/registry.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"

namespace pelmo::e2e {

struct AgentSession {
  std::shared_ptr<compose::DefaultBundle> bundle;
  std::shared_ptr<agent::Agent> agent;
};

// Loads config_path for cwd and builds the session through the entry (its
// history daemon started from daemon_binary).
// A failure fails the test.
inline AgentSession OpenAgentSession(const std::filesystem::path& config_path, const std::filesystem::path& cwd,
                                     const std::string& daemon_binary, const std::string& session_id = {}) {
  auto cfg = config::Load(cwd.string(), config_path.string());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
  if (!cfg) return {};
  auto shared = std::make_shared<config::Config>(std::move(*cfg));
  compose::SessionSpec spec;
  spec.build.daemon_binary = daemon_binary;
  spec.session_id = session_id;
  auto built = compose::BuildSession(shared, cwd.string(), std::move(spec));
  EXPECT_TRUE(built.has_value()) << built.error().Text();
  if (!built) return {};
  return {std::move(built->bundle), std::move(built->agent)};
}

// Runs one turn to its end (two minutes at most) and gives the assistant's
// text; an error event fails the test.
inline std::string RunTurnText(agent::Agent& a, const std::string& input) {
  using namespace std::chrono_literals;
  auto ch = a.Run(kit::Context::Background(), agent::Input{input});
  EXPECT_TRUE(ch.has_value()) << ch.error().Text();
  if (!ch) return {};
  std::string text, errors;
  const auto end = kit::Clock::now() + 120s;
  for (;;) {
    auto r = (*ch)->RecvFor(end - kit::Clock::now());
    if (!r.ok()) {
      EXPECT_EQ(r.status, kit::RecvStatus::kClosed) << "the turn never ended";
      break;
    }
    if (r.value->type == agent::EventType::kAssistantText) text += r.value->text;
    if (r.value->type == agent::EventType::kNotice) text += agent::NoticeText(r.value->notice);
    if (r.value->type == agent::EventType::kError && r.value->err) errors += r.value->err->Text() + "\n";
  }
  EXPECT_EQ(errors, "");
  return text;
}

// For tests that build sessions in their own process: a scratch root with a
// home (HOME points at it while the test runs) and a project directory. The
// history daemon a session started there is ended at tear-down, then HOME is
// put back and the scratch root removed.
class InProcessHome : public ::testing::Test {
 protected:
  explicit InProcessHome(const char* prefix) : scratch_(prefix) {}

  void SetUp() override {
    root_ = scratch_.path();
    home_ = root_ / "home";
    proj_ = root_ / "proj";
    std::filesystem::create_directories(home_);
    testkit::MakeProjectRoot(proj_.string());
    home_env_.Set("HOME", home_.string());
  }
  void TearDown() override { StopHistoryDaemon(home_); }

  testkit::TempDir scratch_;
  testkit::ScopedEnv home_env_;
  std::filesystem::path root_, home_, proj_;
};

}  // namespace pelmo::e2e
