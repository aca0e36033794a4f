// Every agent test process waits, before it exits, for the turn threads its
// agents started: a detached turn still letting go of its agent must not
// race the process's exit (and a turn that never ends fails the run).
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/agent/agent.h"

namespace pelmo::agent {
namespace {

class TurnThreadsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(Agent::WaitTurnThreads(std::chrono::seconds(30))) << "a turn thread outlived its test";
  }
};

[[maybe_unused]] ::testing::Environment* const kTurnThreads =
    ::testing::AddGlobalTestEnvironment(new TurnThreadsEnvironment);

}  // namespace
}  // namespace pelmo::agent
