// An agent session built as a front end builds it, and one turn of it driven
// to its end, for end-to-end tests that hold the agent in process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/bundle.h"
#include "pkg/config/load.h"
#include "pkg/kit/context.h"
#include "pkg/llm/registry.h"

namespace pelmo::e2e {

struct AgentSession {
  std::unique_ptr<agent::DefaultBundle> bundle;
  std::shared_ptr<agent::Agent> agent;
};

// Loads config_path for cwd, builds the default bundle (its history daemon
// started from daemon_binary) and the provider registry, and makes the agent.
// A failure fails the test.
inline AgentSession OpenAgentSession(const std::filesystem::path& config_path, const std::filesystem::path& cwd,
                                     const std::string& daemon_binary, const std::string& session_id = {}) {
  auto cfg = config::Load(cwd.string(), config_path.string());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
  if (!cfg) return {};
  auto shared = std::make_shared<config::Config>(std::move(*cfg));
  agent::BuildOptions bo;
  bo.daemon_binary = daemon_binary;
  auto bundle = agent::BuildDefault(*shared, cwd.string(), bo);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().Text();
  if (!bundle) return {};
  agent::Options o;
  (*bundle)->FillOptions(o);
  o.config = shared;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(shared->providers, shared->agent.default_provider));
  o.cwd = cwd.string();
  o.session_id = session_id;
  auto a = agent::Agent::New(std::move(o));
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  if (!a) return {std::move(*bundle), nullptr};
  return {std::move(*bundle), *a};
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
    if (r.value->type == agent::EventType::kError && r.value->err) errors += r.value->err->Text() + "\n";
  }
  EXPECT_EQ(errors, "");
  return text;
}

}  // namespace pelmo::e2e
