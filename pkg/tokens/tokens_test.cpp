#include "pkg/tokens/tokens.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::tokens {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EstimateTest, CountsTokensWithTheSharedEncoder) {
  ASSERT_TRUE(Cl100k().has_value()) << Cl100k().error().Text();
  EXPECT_EQ(Estimate(""), 0);
  EXPECT_EQ(Estimate("hello world"), 2);

  const auto expected = nlohmann::json::parse(ReadFile("testdata/expected.json"));
  for (const auto& [name, want] : expected["cases"].items()) {
    const std::string text = ReadFile("testdata/cases/" + name);
    EXPECT_EQ(Estimate(text), want["count"].get<int>()) << name;
    EXPECT_EQ(*Count(text), want["count"].get<size_t>()) << name;
    EXPECT_EQ(Encode(text)->size(), want["count"].get<size_t>()) << name;
  }
}

TEST(EstimateTest, FallsBackToBytesOverFourWithoutEncoder) {
  auto broken = Encoder::FromTable("not a table");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(EstimateWith(nullptr, "0123456789"), 2);
  EXPECT_EQ(EstimateWith(nullptr, "abc"), 0);
  EXPECT_EQ(EstimateWith(nullptr, ""), 0);
  EXPECT_EQ(EstimateWith(nullptr, std::string(4001, 'x')), 1000);
  EXPECT_EQ(EstimateWith(*Cl100k(), "hello world"), 2);
}

// The shared encoder is used from every thread; under ThreadSanitizer this
// also checks that encoding touches no shared mutable state.
TEST(EstimateTest, SameResultsFromConcurrentCallers) {
  const std::string text = ReadFile("testdata/cases/mixed_scripts.txt") + ReadFile("testdata/cases/code.txt");
  const int want = Estimate(text);
  std::vector<int> got(8, -1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      int last = 0;
      for (int i = 0; i < 20; ++i) last = Estimate(text);
      got[t] = last;
    });
  }
  for (auto& th : threads) th.join();
  for (int g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace pelmo::tokens
