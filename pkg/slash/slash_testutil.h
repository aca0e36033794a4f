// A temp HOME and user state directory, a config with two mock providers,
// the real session file store, and real agents built on them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/agent/agent.h"
#include "pkg/config/config.h"
#include "pkg/llm/providers/mock/mock.h"
#include "pkg/llm/registry.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/slash/slash.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/registry.h"

namespace pelmo::slash::testing {

namespace fs = std::filesystem;

// Gives each test a private home, user state directory and project, two mock providers and a
// session store on disk. SetUp must point the user state directory at the temp home before it
// opens the store, which is found through that directory. MakeAgent builds agents that share the
// fixture's configuration and store, so one agent can find what another saved; MakeHandler wraps
// such an agent and leaves services, scheduler and task registry empty for the test to fill.
class SlashEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but the factory registration outlives them; the static local makes
    // it happen once per process.
    static const bool once = [] {
      llm::RegisterFactory(providers::mock::kType, providers::mock::New);
      return true;
    }();
    (void)once;
    home_ = tmp_.path() + "/home";
    user_dir_ = home_ + "/.pelmo";
    cwd_ = tmp_.path() + "/proj";
    fs::create_directories(user_dir_);
    testkit::MakeProjectRoot(cwd_);
    env_.Set("HOME", home_);
    platform::SetUserConfigDir(user_dir_);
    cfg_ = std::make_shared<config::Config>();
    config::ProviderConfig a;
    a.name = "alpha";
    a.type = providers::mock::kType;
    a.models = {"gpt-4o", "gpt-4o-mini", "claude-x"};
    // "claude-x" is offered by both providers, so the bare name has two matches, and "deep/seek"
    // carries a slash of its own.
    config::ProviderConfig b;
    b.name = "beta";
    b.type = providers::mock::kType;
    b.models = {"claude-x", "deep/seek"};
    cfg_->providers = {a, b};
    cfg_->agent.default_provider = "alpha";
    cfg_->agent.default_model = "gpt-4o";
    store_ = OpenSessionStore();
  }
  void TearDown() override { platform::SetUserConfigDir(""); }

  std::shared_ptr<agent::Agent> MakeAgent(std::string session_id = {}, std::string mode = {}) {
    agent::Options o;
    o.config = cfg_;
    o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, cfg_->agent.default_provider));
    o.tool_reg = tools::NewRegistry();
    o.cwd = cwd_;
    o.sessions = store_;
    o.session_id = std::move(session_id);
    o.mode = std::move(mode);
    auto a = agent::Agent::New(std::move(o));
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return *a;
  }

  Handler MakeHandler(std::shared_ptr<agent::Agent> a) {
    Handler h;
    h.agent = std::move(a);
    h.cfg = cfg_;
    h.sessions = store_;
    h.cwd = cwd_;
    return h;
  }

  // Declared first, hence destroyed last, after the store and the environment guard that refer to
  // paths inside it.
  testkit::TempDir tmp_{"slash"};
  testkit::ScopedEnv env_;
  std::string home_, user_dir_, cwd_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<session::Store> store_;
};

}  // namespace pelmo::slash::testing
