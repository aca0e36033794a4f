/*
 * Checks recall from its small helpers up to whole calls against real file and vector stores in a
 * temporary directory. The fixture saves memories, with a vector entry where a test gives one, and
 * builds recallers on those same stores. The fake embedder knows only the texts put in its table,
 * so a test chooses between vector recall and the embedding-failure path by filling the table or
 * leaving it alone.
 */
#include "pkg/memory/recall.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "pkg/embedding/embedding.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::memory {
namespace {

// Embeds by table; counts its calls; fails for texts it does not know.
class FakeEmbedder : public embedding::Client {
 public:
  std::map<std::string, embedding::Vector> table;
  std::atomic<int> calls{0};
  int64_t Dim() const override { return 2; }
  errs::Result<std::vector<embedding::Vector>> Embed(const kit::Context&, const std::vector<std::string>& texts) override {
    ++calls;
    std::vector<embedding::Vector> out;
    for (const auto& t : texts) {
      auto it = table.find(t);
      // One unknown text fails the whole call, which is how tests reach keyword-only recall.
      if (it == table.end()) return errs::Fail("fake embedder: unknown text");
      out.push_back(it->second);
    }
    return out;
  }
  std::string Name() const override { return "fake-embed"; }
  std::string Type() const override { return "fake"; }
};

// Members are built in order of declaration, so tmp has to stay ahead of the stores that take
// their paths from it.
struct RecallTest : ::testing::Test {
  testkit::TempDir tmp{"memrecall"};
  std::shared_ptr<FileStore> store = std::make_shared<FileStore>(tmp / "user", tmp / "project");
  std::shared_ptr<VectorStore> uvec = std::make_shared<VectorStore>(tmp / "user/vectors.jsonl", Layer::kUser);
  std::shared_ptr<VectorStore> pvec = std::make_shared<VectorStore>(tmp / "project/vectors.jsonl", Layer::kProject);
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();

  // Returns the memory so that a test can change it and save it again under the same name. Without
  // a vec no vector entry is written, and the memory can be found by keywords alone.
  Memory Save(Layer layer, const std::string& name, std::vector<std::string> keywords, std::string body = "body",
              std::vector<float> vec = {}) {
    Memory m;
    m.layer = layer;
    m.name = name;
    m.keywords = std::move(keywords);
    m.body = std::move(body);
    EXPECT_TRUE(store->Save(m));
    if (!vec.empty()) {
      VectorEntry e;
      // Recall looks the memory up in the file store by this entry name, so it has to be the
      // file's stem.
      e.name = FileStem(name);
      e.layer = std::string(LayerName(layer));
      e.dim = static_cast<int64_t>(vec.size());
      e.vec = std::move(vec);
      EXPECT_TRUE((layer == Layer::kUser ? uvec : pvec)->Append(e));
    }
    return m;
  }
  // Passes no tokenizer, so these tests run on the process-wide one.
  Recaller Make(int top_k = 5, float threshold = 0.5f) { return Recaller(store, uvec, pvec, embedder, top_k, threshold); }
};

// Layer names are set before the early return, so even an empty result carries them, and the call
// counter proves the embedder was not reached.
TEST_F(RecallTest, BlankInputAsksNothing) {
  auto r = Make().Recall(kit::Context::Background(), "  \n");
  EXPECT_EQ(r.user.layer, "user");
  EXPECT_EQ(r.project.layer, "project");
  EXPECT_TRUE(r.user.hits.empty() && r.project.rendered.empty() && r.user.query_tokens.empty());
  EXPECT_EQ(embedder->calls.load(), 0);
  Recaller defaults(store, uvec, pvec, embedder, 0, 0);
  EXPECT_EQ(defaults.top_k(), 5);
  EXPECT_FLOAT_EQ(defaults.threshold(), 0.6f);
}

// Two of four tokens give 0.3 x 0.5 = 0.15; similarity 0.8 with one of one gives 0.56 + 0.3 =
// 0.86, with a wider tolerance because the similarity is a float. Zero tokens must give 0 and not
// a division by zero.
TEST_F(RecallTest, Scores) {
  MatchReason kw_only{0, {"a", "b"}};
  EXPECT_NEAR(kw_only.FinalScore(4), 0.15, 1e-9);
  MatchReason both{0.8f, {"x"}};
  EXPECT_NEAR(both.FinalScore(1), 0.86, 1e-6);
  EXPECT_NEAR(MatchReason{}.FinalScore(0), 0.0, 1e-9);
}

TEST_F(RecallTest, KeywordMatching) {
  const std::set<std::string> tokens = {"build", "构", "pnpm"};
  // "Build " matches once trimmed and lower-cased, "构建" through the token "构". "two words" is
  // compared as one string and equals no token, and the blank keyword is skipped. Results keep the
  // written form, trailing space included.
  EXPECT_EQ(MatchKeywords({"Build ", "构建", "make", "two words", " ", "PNPM"}, tokens),
            (std::vector<std::string>{"Build ", "构建", "PNPM"}));
  EXPECT_TRUE(MatchKeywords({}, tokens).empty());
  EXPECT_TRUE(MatchKeywords({"build"}, {}).empty());
}

TEST_F(RecallTest, Rendering) {
  EXPECT_EQ(FormatReason({"a", "b"}, 0.8f), "sim=0.80, kw: \"a\",\"b\"");
  EXPECT_EQ(FormatReason({"a"}, 0), "kw: \"a\"");
  EXPECT_EQ(FormatReason({}, 0), "no-match");
  EXPECT_EQ(OneLineForRecall(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(OneLineForRecall(std::string(201, 'x')), std::string(200, 'x') + "...");
  EXPECT_EQ(OneLineForRecall("中\n" + std::string(198, 'x')), "中 " + std::string(198, 'x'));  // 200: whole
  EXPECT_EQ(OneLineForRecall("中" + std::string(200, 'x')), "中" + std::string(199, 'x') + "...");  // code points
  RankedHit h;
  h.memory.name = "n";
  h.memory.body = "\n line\ntwo \n";
  h.memory.source.cwd = "/w";  // a source without a session id gets no suffix
  h.reason = {0, {"k"}};
  h.score = 0.3;
  RankedHit s = h;
  s.memory.source.session_id = "abc";
  // The default turn index 0 is still printed once a session id is set.
  EXPECT_EQ(RenderHits({h, s}), "- [n] (kw: \"k\", score=0.30) line two\n- [n] (kw: \"k\", score=0.30) line two | source: abc#0");
}

// The input gives four tokens. "tone" lies along the query vector and matches one keyword;
// "editor" is orthogonal to it, so it stays under the 0.5 threshold, and "vim" is not in the
// input. "pkg" has no vector but matches "管" and "pnpm", 0.3 x 2/4 = 0.15.
TEST_F(RecallTest, VectorAndKeywordHitsCombine) {
  Save(Layer::kUser, "tone", {"short"}, "Prefers short answers.", {1, 0});
  Save(Layer::kUser, "editor", {"vim"}, "Uses vim.", {0, 1});
  Save(Layer::kProject, "pkg", {"包管理", "PNPM "}, "Uses pnpm.");
  Memory old = Save(Layer::kProject, "old", {"pnpm"}, "expired");
  old.expires_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Saved again with a past expiry; its keyword "pnpm" would otherwise match this input.
  ASSERT_TRUE(store->Save(old));
  const std::string input = "short pnpm 管 answers";
  embedder->table[input] = {1, 0};
  auto r = Make().Recall(kit::Context::Background(), input);
  EXPECT_EQ(r.user.query_tokens, (std::vector<std::string>{"short", "pnpm", "管", "answers"}));
  ASSERT_EQ(r.user.hits.size(), 1u);
  EXPECT_EQ(r.user.hits[0].memory.name, "tone");
  EXPECT_FLOAT_EQ(r.user.hits[0].reason.vector_similarity, 1.0f);
  EXPECT_EQ(r.user.hits[0].reason.keywords_matched, std::vector<std::string>{"short"});
  EXPECT_EQ(r.user.rendered, "- [tone] (sim=1.00, kw: \"short\", score=0.77) Prefers short answers.");  // 0.7 + 0.3/4 in doubles
  ASSERT_EQ(r.project.hits.size(), 1u);  // the expired memory is never shown
  // Keywords are stored trimmed; capitals stay as written.
  EXPECT_EQ(r.project.hits[0].reason.keywords_matched, (std::vector<std::string>{"包管理", "PNPM"}));
  EXPECT_EQ(r.project.rendered, "- [pkg] (kw: \"包管理\",\"PNPM\", score=0.15) Uses pnpm.");
}

TEST_F(RecallTest, EmbeddingFailureLeavesKeywordsAndMissingFilesDrop) {
  Save(Layer::kUser, "tone", {"short"}, "b", {1, 0});
  Save(Layer::kUser, "gone", {}, "b", {1, 0});
  // Only the file store is told; the vector entry for "gone" stays and still fits the second query
  // below.
  ASSERT_TRUE(store->Delete(Layer::kUser, "gone"));
  auto r = Make().Recall(kit::Context::Background(), "short");  // unknown to the embedder
  ASSERT_EQ(r.user.hits.size(), 1u);
  EXPECT_EQ(r.user.hits[0].reason.vector_similarity, 0.0f);
  embedder->table["?!"] = {1, 0};
  auto v = Make().Recall(kit::Context::Background(), "?!");  // punctuation only: vectors alone
  EXPECT_TRUE(v.user.query_tokens.empty());
  ASSERT_EQ(v.user.hits.size(), 1u);  // the vector hit whose file is gone is dropped
  EXPECT_EQ(v.user.hits[0].memory.name, "tone");
}

// Ten equal matches are cut to three, and three lines hold two line feeds.
TEST_F(RecallTest, TopKBoundsTheLines) {
  for (int i = 0; i < 10; ++i) Save(Layer::kProject, "m" + std::to_string(i), {"deploy"});
  auto r = Make(3).Recall(kit::Context::Background(), "deploy");
  EXPECT_EQ(r.project.hits.size(), 3u);
  EXPECT_EQ(std::count(r.project.rendered.begin(), r.project.rendered.end(), '\n'), 2);
  // With no vector stores and no embedder, keywords alone still fill the default limit of 5.
  Recaller no_embedder(store, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(no_embedder.Recall(kit::Context::Background(), "deploy").project.hits.size(), 5u);
}

}  // namespace
}  // namespace pelmo::memory
