/*
 * Exercises the outcomes of New (no client when disabled, a config error for an unknown type, a
 * client from a registered factory) and CosineSim on small vectors. The factory table is shared by
 * the whole process and nothing here removes an entry, so "test_fixed" stays registered once its
 * test has run. The unknown-type cases hold only while no factory exists for "openai_compat" or
 * "Ollama x".
 */
#include "pkg/embedding/embedding.h"

#include <gtest/gtest.h>

namespace pelmo::embedding {
namespace {

// The first part relies on enable being false by default: New then returns before it reads
// provider. An empty provider and an explicit "openai_compat" give the same text because the
// default is filled in before the lookup.
TEST(EmbeddingTest, NewWithoutRegisteredFactories) {
  config::EmbeddingConfig off;
  off.provider = "anything";
  auto r = New(off);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr) << "disabled: no client and no error";

  struct Case {
    std::string provider;
    std::string want;
  } cases[] = {
      {"", "config: embedding.New: unknown embedding provider type \"openai_compat\""},
      {"openai_compat", "config: embedding.New: unknown embedding provider type \"openai_compat\""},
      {"Ollama x", "config: embedding.New: unknown embedding provider type \"Ollama x\""},
  };
  for (const auto& c : cases) {
    config::EmbeddingConfig on;
    on.enable = true;
    on.provider = c.provider;
    auto e = New(on);
    ASSERT_FALSE(e) << c.provider;
    EXPECT_EQ(e.error().Text(), c.want);
    EXPECT_TRUE(errs::Is(e.error(), errs::Kind::kConfig));
  }
}

// Embed returns {1, 0} for each text, so its length has to stay equal to Dim().
class FixedClient : public Client {
 public:
  int64_t Dim() const override { return 2; }
  errs::Result<std::vector<Vector>> Embed(const kit::Context&, const std::vector<std::string>& texts) override {
    return std::vector<Vector>(texts.size(), Vector{1, 0});
  }
  std::string Name() const override { return "fixed"; }
  std::string Type() const override { return "test_fixed"; }
};

TEST(EmbeddingTest, RegisteredFactoryIsUsed) {
  RegisterFactory("test_fixed", [](const config::EmbeddingConfig&) -> errs::Result<std::shared_ptr<Client>> {
    return std::make_shared<FixedClient>();
  });
  EXPECT_FALSE(LookupFactory("TEST_FIXED").has_value()) << "type names are exact";
  config::EmbeddingConfig on;
  on.enable = true;
  on.provider = "test_fixed";
  auto r = New(on);
  ASSERT_TRUE(r);
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->Name(), "fixed");
}

TEST(EmbeddingTest, CosineSim) {
  struct Case {
    Vector a, b;
    float want;
  } cases[] = {
      {{1, 2, 3}, {2, 4, 6}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 1}, {-1, -1}, -1.0f},
      {{3, 4}, {4, 3}, 0.96f},
      {{1, 2}, {1, 2, 3}, 0.0f},
      {{}, {}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(CosineSim(c.a, c.b), c.want);
  // EXPECT_FLOAT_EQ above tolerates a few units in the last place; this check demands the very
  // float 0.96f.
  EXPECT_EQ(CosineSim({3, 4}, {4, 3}), 0.96f) << "exact float result";
}

}  // namespace
}  // namespace pelmo::embedding
