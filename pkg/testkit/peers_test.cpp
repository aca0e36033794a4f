/*
 * Drives the missing-peer macro and the seed chooser through tables of CI values and checks what
 * comes out. Each row puts the process environment in place through EnvFor, makes the call, and
 * has the old environment back before the next row starts. The macro's result is caught by a fake
 * gtest reporter, so an expected skip or fatal failure does not count against the test itself.
 */
#include "pkg/testkit/peers.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::testkit {
namespace {

// Sets or clears one variable for a scope, with testkit's restoring guard.
ScopedEnv EnvFor(const std::string& name, const std::optional<std::string>& value) {
  ScopedEnv env;
  if (value) {
    env.Set(name, *value);
  } else {
    env.Unset(name);
  }
  return env;
}

// The macro expands to a return statement, so it gets a void function of its own; written straight
// into the loop it would leave the test at the first row.
void PeerIsMissing() { PELMO_MISSING_PEER() << "frob is not installed"; }

TEST(MissingPeer, SkipsLocallyAndFailsUnderCI) {
  struct Case {
    std::optional<std::string> ci;
    ::testing::TestPartResult::Type want;
  };
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"false", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CI=" + c.ci.value_or("<unset>"));
    ::testing::TestPartResultArray results;
    {
      ScopedEnv env = EnvFor("CI", c.ci);
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      PeerIsMissing();
    }
    // The fake reporter is gone by now, so these checks report to the real test; the size check
    // also guards index 0 below.
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want);
    // The reason reaches the report in both outcomes.
    EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr("frob is not installed"));
  }
}

TEST(TestSeed, FixedUnderCIAndOverriddenByItsVariable) {
  struct Case {
    std::optional<std::string> ci;
    std::optional<std::string> var;
    std::optional<uint64_t> want;  // nullopt: fresh, only checked to differ between calls
  };
  const Case cases[] = {
      {"true", std::nullopt, 77},
      {"true", "123", 123},
      {std::nullopt, "456", 456},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CI=" + c.ci.value_or("<unset>") + " var=" + c.var.value_or("<unset>"));
    ScopedEnv ci = EnvFor("CI", c.ci);
    ScopedEnv var = EnvFor("PELMO_TEST_ENV_SEED", c.var);
    // 77 is passed as the CI seed, so the row with CI=true and the variable at 123 shows that the
    // variable wins over CI.
    const uint64_t a = TestSeed("PELMO_TEST_ENV_SEED", 77);
    if (c.want) {
      EXPECT_EQ(a, *c.want);
    } else {
      // Two fresh 64-bit seeds collide with negligible odds.
      EXPECT_NE(a, TestSeed("PELMO_TEST_ENV_SEED", 77));
    }
  }
}

}  // namespace
}  // namespace pelmo::testkit
