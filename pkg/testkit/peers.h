// What a test run is allowed to do without: on a developer's machine a test
// whose outside peer (a node package, a Python module, a program) is absent
// skips; under CI (CI=true) the same absence fails, because a green CI run
// must mean the test ran. Include only from test sources: it brings in gtest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelmo::testkit {

// True when the environment says this is a CI run (CI=true, as CI services set it).
inline bool UnderCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

inline ::testing::TestPartResult::Type MissingPeerOutcome() {
  return UnderCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingPeerPrefix() {
  return UnderCI() ? "a test peer is missing and CI=true: " : "";
}

// A seed for random test inputs. `env_name` set picks the seed (to replay a
// run); under CI it is `ci_seed`, so that every CI run sees the same inputs;
// otherwise it is fresh. The seed is printed either way.
inline uint64_t TestSeed(const char* env_name, uint64_t ci_seed) {
  uint64_t seed;
  if (const char* s = std::getenv(env_name); s != nullptr && *s != '\0') {
    seed = std::strtoull(s, nullptr, 10);
  } else if (UnderCI()) {
    seed = ci_seed;
  } else {
    seed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  }
  std::printf("random seed %llu (set %s=%llu to repeat)\n", static_cast<unsigned long long>(seed),
              env_name, static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace pelmo::testkit

// Use where a test would GTEST_SKIP() for a missing peer; streams like it:
//   if (!NodeAvailable()) PELMO_MISSING_PEER() << "node is not on PATH";
// Skips, or fails under CI. Like GTEST_SKIP it returns from the function.
#define PELMO_MISSING_PEER()                                                                \
  return ::testing::internal::AssertHelper(::pelmo::testkit::MissingPeerOutcome(), __FILE__, \
                                           __LINE__, ::pelmo::testkit::MissingPeerPrefix()) = \
             ::testing::Message()
